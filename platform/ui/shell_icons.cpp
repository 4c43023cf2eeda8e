/*
 * Maps a path to one of QStyle's standard pixmaps, renders it at the requested size and copies the
 * pixels into an icon handle through CreateIconFromPixels.
 */
#include "platform/ui/shell_icons.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QStyle>

#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ui/imagelist.h"

namespace win {

namespace {

QStyle::StandardPixmap IconOf(LPCWSTR path) {
  std::u16string text = path ? path : u"";
  // "C:" (2 characters) and "C:\" (3) pass as a root; "C:\a" has 4 and goes on to the attribute
  // check.
  const bool root = text.size() <= 3 && text.size() >= 2 && text[1] == u':';
  if (root) {
    switch (GetDriveTypeW(text.size() == 2 ? (text + u"\\").c_str() : text.c_str())) {
      case DRIVE_REMOVABLE: return QStyle::SP_DriveFDIcon;
      case DRIVE_CDROM: return QStyle::SP_DriveCDIcon;
      case DRIVE_REMOTE: return QStyle::SP_DriveNetIcon;
      default: return QStyle::SP_DriveHDIcon;
    }
  }
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return QStyle::SP_DirIcon;
  return QStyle::SP_FileIcon;
}

}  // namespace

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD, SHFILEINFOW* info, UINT size, UINT flags) {
  if (!info || size < sizeof(SHFILEINFOW) || !(flags & SHGFI_ICON) || !QApplication::instance()) return 0;
  // SHGFI_LARGEICON is 0 and cannot be tested as a bit, so 32 is what remains without the small
  // flag.
  const int side = (flags & SHGFI_SMALLICON) ? 16 : 32;
  const QIcon icon = QApplication::style()->standardIcon(IconOf(path));
  // QIcon may return a pixmap smaller than asked for, so scaling forces side by side pixels, which
  // the loop below relies on.
  const QImage image = icon.pixmap(side, side).toImage().scaled(side, side).convertToFormat(QImage::Format_ARGB32);
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) argb[static_cast<std::size_t>(y) * side + x] = image.pixel(x, y);
  info->hIcon = CreateIconFromPixels(side, side, argb.data());
  info->iIcon = 0;
  return info->hIcon ? 1 : 0;
}

}  // namespace win
