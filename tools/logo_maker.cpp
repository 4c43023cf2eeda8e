// Build-time tool: draws the About window's logo twice, in full colour for
// displays of 16 bits and more and in 16 colours for the others, and signs
// each as a signed data file with the build's private key.
//
//   orvex_logomaker <private.pem> <created | @created-file> <out-dir>
//
// writes <out-dir>/logo256.dat and <out-dir>/logo16.dat.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pgp_signer.h"
#include "tools/gif_encoder.h"

namespace {

// The same measures as kAboutWidth and kLogoHeight in tools/orvex_look.cpp, where the logo's
// control is 360 by 105; change them together.
constexpr int kWidth = 360;
constexpr int kHeight = 105;

// Returns 1 so that main can report and leave in one statement; a wrong argument count returns 2
// instead.
int Fail(const std::string& message) {
  std::fprintf(stderr, "orvex_logomaker: %s\n", message.c_str());
  return 1;
}

// The shield and the band; `few_colours` draws with flat fills and no
// smoothing, so that the picture keeps to the 16-colour palette.
QImage DrawLogo(bool few_colours) {
  // Gif reads the rows back as 32-bit QRgb values, so the format here must stay a 32-bit one.
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, !few_colours);
  if (few_colours) {
    p.fillRect(0, 0, kWidth, kHeight, QColor(0, 0, 128));
  } else {
    QLinearGradient band(0, 0, 0, kHeight);
    band.setColorAt(0, QColor(52, 92, 142));
    band.setColorAt(1, QColor(20, 40, 72));
    p.fillRect(0, 0, kWidth, kHeight, band);
  }
  QPolygonF shield;
  shield << QPointF(20, 18) << QPointF(52, 10) << QPointF(84, 18) << QPointF(84, 52) << QPointF(52, 92)
         << QPointF(20, 52);
  p.setPen(QPen(few_colours ? QColor(255, 255, 255) : QColor(220, 232, 248), 4));
  p.setBrush(few_colours ? QColor(0, 128, 0) : QColor(40, 150, 90));
  p.drawPolygon(shield);
  p.setPen(QPen(few_colours ? QColor(255, 255, 0) : QColor(250, 220, 90), 6));
  p.drawLine(QPointF(36, 50), QPointF(50, 66));
  p.drawLine(QPointF(50, 66), QPointF(72, 32));
  QFont font(QStringLiteral("DejaVu Sans"));
  // A size in pixels, unlike one in points, does not vary with the screen's resolution.
  font.setPixelSize(40);
  font.setBold(true);
  // The painter's Antialiasing hint does not govern text, so glyph smoothing is switched off
  // separately; blended edges would bring in colours outside the 16.
  font.setStyleStrategy(few_colours ? QFont::NoAntialias : QFont::PreferAntialias);
  p.setFont(font);
  p.setPen(QColor(255, 255, 255));
  // The text box spans x 104 to 354 (104 + 360 - 110), right of the shield and 6 pixels short of
  // the edge.
  p.drawText(QRect(104, 0, kWidth - 110, kHeight), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("ORVEX"));
  p.end();
  return image;
}

// Expects an image of exactly kWidth by kHeight, as DrawLogo makes; an empty result means that
// EncodeGif refused the picture.
std::vector<std::uint8_t> Gif(const QImage& image) {
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // RGB32 keeps 0xFF in the top byte, while IndexPicture takes 0x00RRGGBB: 0xFF000080 becomes
    // 0x000080.
    for (int x = 0; x < kWidth; ++x) pixels.push_back(row[x] & 0xFFFFFF);
  }
  return orvex::tools::EncodeGif(orvex::tools::IndexPicture(kWidth, kHeight, pixels));
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvex_logomaker <private.pem> <created|@file> <out-dir>\n");
    return 2;
  }
  std::string created_text = argv[2];
  if (!created_text.empty() && created_text[0] == '@') {
    std::ifstream in(created_text.substr(1));
    // Takes the first word only, so a trailing newline does no harm. With nothing to read the
    // string keeps its "@path", which the message then names.
    if (!(in >> created_text)) return Fail("cannot read the creation time from " + created_text.substr(1));
  }
  char* rest = nullptr;
  const unsigned long created = std::strtoul(created_text.c_str(), &rest, 10);
  // Empty text needs its own test, since strtoul would give 0 with nothing left over. The upper
  // bound keeps the cast to 32 bits below from cutting the value.
  if (created_text.empty() || *rest || created > 0xFFFFFFFFul) return Fail("bad creation time " + created_text);
  const orvex::testing::TestSigningKey key(argv[1], static_cast<std::uint32_t>(created));
  if (!key.valid()) return Fail(std::string("no private key in ") + argv[1]);

  // Must precede QGuiApplication, which picks its platform on construction; offscreen needs no
  // display. The final 0 keeps a value already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const std::string dir = argv[3];
  const struct {
    const char* name;
    bool few_colours;
  } logos[] = {{"logo256.dat", false}, {"logo16.dat", true}};
  // Stops at the first failure, so logo256.dat may already be written when logo16.dat fails.
  for (const auto& logo : logos) {
    const std::vector<std::uint8_t> gif = Gif(DrawLogo(logo.few_colours));
    if (gif.empty()) return Fail(std::string("cannot encode ") + logo.name);
    if (!WriteFile(dir + "/" + logo.name, orvex::testing::SignedFile(key, gif)))
      return Fail(std::string("cannot write ") + logo.name);
  }
  return 0;
}
