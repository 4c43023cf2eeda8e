// A 4 by 4 GIF of one blue, the picture of every frame piece of the test
// skins.
#define TEST_SKIN_TILE_GIF                                                                        \
  BEGIN                                                                                          \
    0x4947, 0x3846, 0x6139, 0x0004, 0x0004, 0x00F0, 0x2000, 0xA050, 0x0000, 0x2C00, 0x0000,       \
    0x0000, 0x0004, 0x0004, 0x0200, 0x8404, 0x098F, 0x0005, 0x003B                               \
  END

// A nine-part LAYOUT head with every feature, the
// frame pieces GIF 20000-20007 in the main window's slot order, and
// `count` control records claimed.
#define TEST_SKIN_FRAMED_HEAD(count)                                                             \
  0x0000017FL,                                                                                   \
  0x00F5F0ECL, 0x00382418L, 0x008E5C34L, 0x00FFFFFFL, 0x00EEE2DAL, 0x00382418L, 0x00603A1EL,     \
  200L, 200L, -1L, -1L,                                                                          \
  260L, 400L, 6L, 28L,                                                                           \
  0x80004E20L, 0x80004E22L, 0x80004E25L, 0x80004E27L, 0x80004E21L, 0x80004E26L, 0x80004E23L,     \
  0x80004E24L,                                                                                   \
  count
