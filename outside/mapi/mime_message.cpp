/*
 * Parses a mail message into a tree of byte ranges and writes it back with attachment changes
 * applied. ParseMimeMessage runs Parser over the bytes to record where each part's header, body
 * and delimiters lie, then lists the leaf parts that count as attachments. DecodePartBody and
 * EncodePartBody convert a body between its transfer encoding and plain data. RebuildMessage turns
 * changes into edits of those ranges and copies the rest untouched, so it has to be given the same
 * bytes the message was parsed from.
 */
#include "outside/mapi/mime_message.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/codecs.h"
#include "platform/text.h"

namespace orvex::mapi {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xD0 shifted right by 5 is 6, so n is 2 and
    // one byte of the form 10xxxxxx must follow. A stray continuation byte gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Text of a named character set in the system code page. Unknown sets and
// texts that do not convert stay as their bytes.
std::string ToCodePage(std::string_view text, std::string_view charset_name) {
  const std::string charset = Lower(Trim(charset_name));
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  if (charset == "windows-1251" || charset == "cp1251") return std::string(text);
  // Text without a named set is tried as UTF-8 first; DecodeHeaderText passes raw header text this
  // way.
  if (charset.empty() || charset == "us-ascii" || charset == "utf-8" || charset == "utf8") {
    if (!IsValidUtf8(text)) return std::string(text);
    return win::AnsiFromWide(win::WideFromUtf8(text));
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  // UTF-8 needs at most 4 bytes a character; should the room still run out, iconv fails and the
  // original bytes are returned.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return std::string(text);
  out.resize(out.size() - to_left);
  return win::AnsiFromWide(win::WideFromUtf8(out));
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes "A"; a percent sign without two hexadecimal digits after it is kept as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64Bytes(std::string_view text) {
  if (text.size() > 0x7FFFFFF0u) text = text.substr(0, 0x7FFFFFF0u);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int size = 0;
  // Characters outside the alphabet are skipped; what is around them counts.
  Base64Decode(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), &size);
  out.resize(static_cast<std::size_t>(std::max(size, 0)));
  return out;
}

std::string QuotedPrintableBytes(std::string_view text, bool underscore_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In the encoded words of a header an underscore stands for a blank; in a body it is an
    // ordinary character.
    if (c == '_' && underscore_is_space) {
      out += ' ';
      continue;
    }
    if (c != '=') {
      out += c;
      continue;
    }
    // A soft line break: "=" and blanks at the end of a line.
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j + 1 < text.size() && text[j] == '\r' && text[j + 1] == '\n') {
      i = j + 1;
      continue;
    }
    if (j < text.size() && text[j] == '\n') {
      i = j;
      continue;
    }
    // "=41" gives 4 * 16 + 1 = 65, the letter A. A position past the end counts as no digit, so a
    // cut-off "=4" stays as text.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;  // a "=" that starts nothing is kept
    }
  }
  return out;
}

// Parameters of a Content-Type or Content-Disposition value; RFC 2231
// sections and charsets are joined and decoded, RFC 2047 words in plain
// values too.
void ParseStructured(std::string_view value, std::string* head, std::vector<MimeParam>* params) {
  std::size_t pos = value.find(';');
  *head = Lower(Trim(value.substr(0, pos)));
  struct Section {
    bool extended;
    std::string raw;
  };
  // Values by parameter name, then by index: -1 for a plain value, -2 for a whole extended one
  // (name*), 0 and up for numbered sections (name*0, name*1*). The inner map sorts the sections,
  // so the header may give them out of order. The names are also kept in `order` as first met,
  // which the outer map would lose.
  std::map<std::string, std::map<int, Section>> sections;
  std::vector<std::string> order;
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ';')) ++pos;
    const std::size_t eq = value.find('=', pos);
    const std::size_t semi = value.find(';', pos);
    // A piece with no "=" before the next semicolon is no parameter and is skipped.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      pos = semi;
      continue;
    }
    std::string name = Lower(Trim(value.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string raw;
    // A semicolon inside quotes does not end the value, and a backslash takes the next character
    // as it is.
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        raw += value[pos++];
      }
      pos = value.find(';', pos);
    } else {
      const std::size_t stop = value.find(';', pos);
      raw = std::string(Trim(value.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos)));
      pos = stop;
    }
    // The trailing star comes off before the index is read: "filename*1*" is extended, and the
    // "filename*1" left over gives index 1.
    bool extended = !name.empty() && name.back() == '*';
    if (extended) name.pop_back();
    int index = -1;
    const std::size_t star = name.find('*');
    if (star != std::string::npos) {
      index = 0;
      // The limit on the index keeps a long run of digits from overflowing the int.
      for (std::size_t k = star + 1; k < name.size() && index < 10000; ++k)
        if (name[k] >= '0' && name[k] <= '9') index = index * 10 + (name[k] - '0');
      name.resize(star);
    }
    if (name.empty()) continue;
    if (!sections.count(name)) order.push_back(name);
    // A plain value and its extended form: the extended one wins.
    if (index < 0 && extended) index = -2;
    sections[name][index] = Section{extended, raw};
  }
  for (const std::string& name : order) {
    const auto& parts = sections[name];
    std::string text;
    std::string charset;
    bool first = true;
    bool any_extended = false;
    auto add = [&](const Section& s) {
      if (s.extended) {
        std::string_view raw = s.raw;
        // The charset and language stand in the first section: "utf-8'en'a%20b" gives the charset
        // utf-8 and the text "a b". Without both quotes the value is taken whole.
        if (first) {
          const std::size_t q1 = raw.find('\'');
          const std::size_t q2 = q1 == std::string_view::npos ? q1 : raw.find('\'', q1 + 1);
          if (q2 != std::string_view::npos) {
            charset = std::string(raw.substr(0, q1));
            raw = raw.substr(q2 + 1);
          }
        }
        text += PercentDecode(raw);
        any_extended = true;
      } else {
        text += s.raw;
      }
      first = false;
    };
    if (parts.count(-2)) {
      add(parts.at(-2));
    } else if (parts.size() > 1 || !parts.count(-1)) {
      // Numbered sections replace a plain value of the same name, so index -1 is passed over.
      for (const auto& [index, s] : parts)
        if (index >= 0) add(s);
    } else {
      add(parts.at(-1));
    }
    // Converted after joining, so that a character whose bytes are split between two sections
    // comes out whole.
    params->push_back(MimeParam{name, any_extended ? ToCodePage(text, charset) : DecodeHeaderText(text)});
  }
}

const std::string* FindParam(const std::vector<MimeParam>& params, const char* name) {
  for (const MimeParam& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

// The header fields from `start`; the body starts after the blank line, or
// at the first line that is no header field (mail without a header).
void ParseHeaders(std::string_view bytes, std::size_t start, std::size_t end, MimePart* part) {
  std::size_t pos = start;
  while (pos < end) {
    std::size_t line_end = bytes.find('\n', pos);
    if (line_end == std::string_view::npos || line_end >= end) line_end = end;
    const std::size_t next = line_end < end ? line_end + 1 : end;
    std::string_view line = bytes.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      part->body_start = next;
      return;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !part->fields.empty()) {
      // Unfolds a continued line: it is added with its leading blank, and the field's range grows
      // with it so that an edit replaces all its lines together.
      part->fields.back().value += line;
      part->fields.back().end = next;
      pos = next;
      continue;
    }
    const std::size_t colon = line.find(':');
    bool field = colon != std::string_view::npos && colon > 0;
    // A name has to be printable ASCII without blanks, so a line such as "Dear all: hello" ends
    // the header and becomes the start of the body.
    for (std::size_t k = 0; field && k < colon; ++k)
      field = static_cast<unsigned char>(line[k]) > 32 && static_cast<unsigned char>(line[k]) < 127;
    if (!field) {
      part->body_start = pos;
      return;
    }
    part->fields.push_back(HeaderField{pos, next, Lower(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    pos = next;
  }
  part->body_start = end;
}

class Parser {
 public:
  Parser(std::string_view bytes, MimeMessage* message) : bytes_(bytes), message_(message) {}

  std::size_t Parse(std::size_t start, std::size_t end, int depth) {
    // The slot is taken before the children are parsed, so a parent comes before its parts and the
    // root is part 0. The part itself is built in a local and moved in at the end, because a
    // reference into the vector would dangle once the recursion makes it grow.
    const std::size_t index = message_->parts.size();
    message_->parts.emplace_back();
    MimePart part;
    part.header_start = start;
    part.body_end = end;
    ParseHeaders(bytes_, start, end, &part);
    for (const HeaderField& f : part.fields) {
      if (f.name == "content-type") {
        std::string head;
        ParseStructured(f.value, &head, &part.type_params);
        const std::size_t slash = head.find('/');
        if (slash != std::string::npos && slash > 0) {
          part.type = head.substr(0, slash);
          part.subtype = head.substr(slash + 1);
        }
      } else if (f.name == "content-disposition") {
        ParseStructured(f.value, &part.disposition, &part.disposition_params);
      } else if (f.name == "content-transfer-encoding") {
        part.encoding = Lower(Trim(f.value));
      }
    }
    const std::string* boundary = FindParam(part.type_params, "boundary");
    // A multipart at the depth limit stays a leaf, which bounds the recursion.
    if (part.type == "multipart" && depth < kMaxNesting && boundary && !boundary->empty())
      SplitMultipart(&part, "--" + *boundary, depth);
    message_->parts[index] = std::move(part);
    return index;
  }

 private:
  // One boundary line: where its dashes start, where the line after it starts, and whether it is
  // the closing one.
  struct Delimiter {
    std::size_t start;
    std::size_t line_next;
    bool close;
  };

  // Collects the boundary lines first, then parses what lies between each and the next. Text
  // before the first one belongs to no part; when the closing one is absent, the last part runs to
  // the end of the body.
  void SplitMultipart(MimePart* part, const std::string& delimiter, int depth) {
    std::vector<Delimiter> found;
    std::size_t pos = part->body_start;
    const std::size_t end = part->body_end;
    while (pos < end) {
      const std::size_t at = bytes_.find(delimiter, pos);
      if (at == std::string_view::npos || at + delimiter.size() > end) break;
      pos = at + 1;
      // A match in the middle of a line is ordinary text; the search goes on from the byte after
      // its start.
      if (at != part->body_start && bytes_[at - 1] != '\n') continue;
      std::size_t q = at + delimiter.size();
      const bool close = q + 1 < end && bytes_[q] == '-' && bytes_[q + 1] == '-';
      if (close) q += 2;
      while (q < end && (bytes_[q] == ' ' || bytes_[q] == '\t' || bytes_[q] == '\r')) ++q;
      if (q < end && bytes_[q] != '\n') continue;  // a longer boundary that starts the same
      found.push_back(Delimiter{at, q < end ? q + 1 : end, close});
      if (close) break;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      // A message of many tiny parts cannot make the tree outgrow memory.
      if (found[i].close || message_->parts.size() >= kMaxParts) break;
      const bool has_next = i + 1 < found.size();
      const std::size_t next = has_next ? found[i + 1].start : end;
      std::size_t content_end = next;
      // The line break before a delimiter belongs to it.
      if (has_next && content_end > found[i].line_next && bytes_[content_end - 1] == '\n') {
        --content_end;
        if (content_end > found[i].line_next && bytes_[content_end - 1] == '\r') --content_end;
      }
      const std::size_t begin = found[i].line_next;
      const std::size_t child = Parse(begin, std::max(begin, content_end), depth + 1);
      message_->parts[child].delimiter = found[i].start;
      // With these bounds RebuildMessage can cut the part out together with its own boundary line
      // and leave the next one in place.
      message_->parts[child].next_delimiter = next;
      part->children.push_back(child);
    }
  }

  std::string_view bytes_;
  MimeMessage* message_;
};

void CollectAttachments(MimeMessage* message, std::size_t index) {
  const MimePart& part = message->parts[index];
  if (!part.children.empty()) {
    for (std::size_t child : part.children) CollectAttachments(message, child);
    return;
  }
  if (part.type == "multipart") return;
  const std::string* name = FindParam(part.disposition_params, "filename");
  // The name in the disposition goes before the one in the content type.
  if (!name || name->empty()) name = FindParam(part.type_params, "name");
  const bool named = name && !name->empty();
  // A named part counts even when it is marked inline; an unnamed one has to be marked as an
  // attachment.
  if (!named && part.disposition != "attachment") return;
  AttachmentInfo info;
  info.part = index;
  if (named) info.long_name = *name;
  if (part.type == "message" && part.subtype == "rfc822") info.method = 5;
  else if (part.type == "message" && part.subtype == "external-body") info.method = 2;
  else info.method = 1;
  message->attachments.push_back(info);
}

std::string Base64Lines(std::string_view data, const std::string& eol) {
  // At this limit flat takes 2147483632 characters, which still fits the int sizes of
  // Base64Encode.
  if (data.size() > 0x5FFFFFF0u) return std::string();
  std::string flat(data.size() / 3 * 4 + 8, '\0');
  int size = 0;
  if (!Base64Encode(data.data(), static_cast<int>(data.size()), flat.data(), static_cast<int>(flat.size()), &size))
    return std::string();
  flat.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * eol.size() + eol.size());
  // The break goes between lines, with none after the last: 100 bytes give 136 characters, cut
  // into lines of 76 and 60.
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    if (i) out += eol;
    out.append(flat, i, 76);
  }
  return out;
}

std::string QuotedPrintableLines(std::string_view data, const std::string& eol) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  auto put = [&](const std::string& piece) {
    // A limit of 75 leaves one column for the "=" of the soft break. The piece moves to the new
    // line whole, so an escape such as "=3D" is not split.
    if (column + piece.size() > 75) {
      out += "=";
      out += eol;
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    // A blank or tab before a line end is written as "=20" or "=09", since blanks there may be
    // lost on the way and decoders drop them.
    const bool line_end_next = i + 1 == data.size() || data[i + 1] == '\r' || data[i + 1] == '\n';
    // CR LF and a lone LF both become the message's own line break; a lone CR is escaped as "=0D".
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      out += eol;
      column = 0;
      ++i;
    } else if (c == '\n') {
      out += eol;
      column = 0;
    } else if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end_next)) {
      put(std::string(1, static_cast<char>(c)));
    } else {
      put(std::string{'=', kHex[c >> 4], kHex[c & 15]});
    }
  }
  return out;
}

bool IsPlainParamValue(const std::string& value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A value in plain ASCII is quoted as it stands. One with a quote, a backslash or other characters
// goes out in the extended form as percent-encoded UTF-8: a filename of a"b is written as
// filename*=UTF-8''a%22b.
std::string SerializeParam(const MimeParam& p) {
  if (IsPlainParamValue(p.value)) return "; " + p.name + "=\"" + p.value + "\"";
  static const char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = win::Utf8FromWide(win::WideFromAnsi(p.value));
  std::string out = "; " + p.name + "*=UTF-8''";
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '.' || c == '-' ||
        c == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string StructuredField(const char* name, const std::string& head, const std::vector<MimeParam>& params,
                            const char* named_param, const std::string& new_name, const std::string& eol) {
  std::string text = std::string(name) + ": " + head;
  // The other parameters keep their order; the old name is left out here and the new one is added
  // last.
  for (const MimeParam& p : params)
    if (p.name != named_param) text += SerializeParam(p);
  text += SerializeParam(MimeParam{named_param, new_name});
  return text + eol;
}

// In a mailbox file a line starting with "From " begins a new message. Lines that already have ">"
// before it get one more, so that taking one off restores the text: "From me" becomes ">From me",
// and ">From me" becomes ">>From me".
std::string QuoteFromLines(std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t k = pos;
    while (k < text.size() && text[k] == '>') ++k;
    if (text.compare(k, 5, "From ") == 0) out += '>';
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, nl + 1 - pos);
    pos = nl + 1;
  }
  return out;
}

// Replaces the bytes from start up to end with the text; equal positions make it an insertion, and
// an empty text a removal.
struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;
};

}  // namespace

// Blanks are held in pending_space until it is known what follows them. Plain text is gathered in
// a run, so that characters of several bytes are converted whole. "=?utf-8?Q?a?= =?utf-8?Q?b?="
// gives "ab", while a blank between an encoded word and plain text stays.
std::string DecodeHeaderText(std::string_view text) {
  std::string out;
  std::string pending_space;
  bool last_was_word = false;
  std::size_t pos = 0;
  std::string plain;
  auto flush_plain = [&] {
    if (!plain.empty()) out += ToCodePage(plain, "");
    plain.clear();
  };
  while (pos < text.size()) {
    if (text.compare(pos, 2, "=?") == 0) {
      const std::size_t q1 = text.find('?', pos + 2);
      const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
      // Searched from behind q2, so that a payload starting with "=41" does not form a closing
      // "?=" with the question mark before it.
      const std::size_t close = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
      if (close != std::string_view::npos && q2 == q1 + 2) {
        std::string charset(text.substr(pos + 2, q1 - pos - 2));
        const std::size_t star = charset.find('*');  // RFC 2231 language
        if (star != std::string::npos) charset.resize(star);
        const char kind = text[q1 + 1];
        const std::string_view payload = text.substr(q2 + 1, close - q2 - 1);
        std::string bytes;
        bool known = true;
        if (kind == 'B' || kind == 'b') bytes = Base64Bytes(payload);
        else if (kind == 'Q' || kind == 'q') bytes = QuotedPrintableBytes(payload, true);
        else known = false;
        if (known) {
          // Blanks between two encoded words are not part of the text.
          if (!last_was_word) plain += pending_space;
          pending_space.clear();
          // Text gathered before the word has to be written out first to keep its place.
          flush_plain();
          out += ToCodePage(bytes, charset);
          last_was_word = true;
          pos = close + 2;
          continue;
        }
      }
    }
    const char c = text[pos++];
    if (c == ' ' || c == '\t') {
      pending_space += c;
      continue;
    }
    plain += pending_space;
    pending_space.clear();
    plain += c;
    last_was_word = false;
  }
  plain += pending_space;
  flush_plain();
  return out;
}

MimeMessage ParseMimeMessage(std::string_view bytes) {
  MimeMessage message;
  const std::size_t first_nl = bytes.find('\n');
  // The first line break decides for the whole message; text that RebuildMessage adds follows it.
  message.eol = first_nl != std::string_view::npos && first_nl > 0 && bytes[first_nl - 1] == '\r' ? "\r\n" : "\n";
  Parser parser(bytes, &message);
  parser.Parse(0, bytes.size(), 0);
  for (const HeaderField& f : message.parts[0].fields) {
    if (f.name == "subject" && !message.has_subject) {
      message.has_subject = true;
      message.subject = DecodeHeaderText(Trim(f.value));
    }
  }
  CollectAttachments(&message, 0);
  return message;
}

std::string DecodePartBody(std::string_view bytes, const MimePart& part) {
  const std::string_view body = bytes.substr(part.body_start, part.body_end - part.body_start);
  if (part.encoding == "base64") return Base64Bytes(body);
  if (part.encoding == "quoted-printable") return QuotedPrintableBytes(body, false);
  return std::string(body);
}

std::string EncodePartBody(const MimePart& part, std::string_view data, const std::string& eol) {
  if (part.encoding == "base64") return Base64Lines(data, eol);
  if (part.encoding == "quoted-printable") return QuotedPrintableLines(data, eol);
  return std::string(data);
}

std::string FileExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" gives ".gz", dot included; "notes." gives an empty text.
  if (dot == std::string::npos || dot + 1 == name.size()) return std::string();
  return name.substr(dot);
}

// Makes a name of at most 8 and 3 characters. One that loses something on the way is cut to six
// characters and "~1": "Quarterly Report.docx" becomes "QUARTE~1.DOC", while "readme.txt" becomes
// "README.TXT".
std::string ShortFileName(const std::string& long_name) {
  const std::size_t dot = long_name.rfind('.');
  std::string base = long_name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : long_name.substr(dot + 1);
  bool lossy = base.find('.') != std::string::npos;
  auto clean = [&](const std::string& text) {
    std::string out;
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == ' ' || c == '.') {
        lossy = true;
      } else if (u >= 'a' && u <= 'z') {
        out += static_cast<char>(u - 'a' + 'A');
      } else if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80 || std::strchr("!#$%&'()-@^_`{}~", c)) {
        out += c;
      } else {
        out += '_';
        lossy = true;
      }
    }
    return out;
  };
  base = clean(base);
  ext = clean(ext);
  // A name such as ".txt" has nothing before its dot and becomes "_.TXT".
  if (base.empty()) base = "_";
  if (base.size() > 8 || ext.size() > 3) lossy = true;
  if (lossy) base = base.substr(0, 6) + "~1";
  if (ext.size() > 3) ext.resize(3);
  return ext.empty() ? base : base + "." + ext;
}

// Edits are gathered first and applied in one pass. Their positions all refer to the old bytes, so
// one edit needs no adjusting for the length of another. A change for an attachment number that
// does not exist is ignored.
std::string RebuildMessage(std::string_view bytes, const MimeMessage& message,
                           const std::vector<AttachmentChange>& changes, bool quote_from) {
  std::vector<Edit> edits;
  const std::string& eol = message.eol;
  auto fresh = [&](std::string text) { return quote_from ? QuoteFromLines(std::move(text)) : text; };
  for (const AttachmentChange& change : changes) {
    if (change.attachment >= message.attachments.size()) continue;
    const MimePart& part = message.parts[message.attachments[change.attachment].part];
    // Takes the part out from its boundary line up to the next one. A part without a boundary line
    // is the message itself, so its body is emptied and its header stays.
    if (change.remove) {
      if (part.delimiter != std::string::npos) edits.push_back(Edit{part.delimiter, part.next_delimiter, ""});
      else edits.push_back(Edit{part.body_start, part.body_end, ""});
      continue;
    }
    if (change.new_name) {
      bool disposition_done = false;
      for (const HeaderField& f : part.fields) {
        if (f.name == "content-disposition") {
          const std::string head = part.disposition.empty() ? "attachment" : part.disposition;
          edits.push_back(Edit{f.start, f.end,
                               StructuredField("Content-Disposition", head, part.disposition_params, "filename",
                                               change.long_name, eol)});
          disposition_done = true;
        } else if (f.name == "content-type" && FindParam(part.type_params, "name")) {
          edits.push_back(Edit{f.start, f.end,
                               StructuredField("Content-Type", part.type + "/" + part.subtype, part.type_params,
                                               "name", change.long_name, eol)});
        }
      }
      // Without a Content-Disposition field one is inserted after the last field; start and end
      // are the same, so no old text is replaced.
      if (!disposition_done) {
        const std::size_t at = part.fields.empty() ? part.header_start : part.fields.back().end;
        edits.push_back(Edit{at, at, StructuredField("Content-Disposition", "attachment", {}, "filename",
                                                     change.long_name, eol)});
      }
    }
    if (change.new_data) {
      std::string text = EncodePartBody(part, change.data, eol);
      const std::string_view old = bytes.substr(part.body_start, part.body_end - part.body_start);
      // A body that ended with a line break keeps one, so that what follows still starts on a line
      // of its own.
      if (!old.empty() && old.back() == '\n' && (text.empty() || text.back() != '\n')) text += eol;
      // A message that stops right after its last field has no blank line; without one, the new
      // body would be read as more of the header.
      if (part.body_start == part.body_end && part.body_start == bytes.size() && !part.fields.empty() &&
          bytes.substr(part.header_start, part.body_start - part.header_start).find(eol + eol) ==
              std::string_view::npos) {
        text = eol + text;  // a header without its blank line yet
      }
      edits.push_back(Edit{part.body_start, part.body_end, fresh(std::move(text))});
    }
  }
  // The sort has to be stable: without a blank line after the header, an inserted field and a new
  // body start at the same position, and the field, added first, must come out first.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.start < pos) continue;  // inside a part that goes away
    out.append(bytes.substr(pos, e.start - pos));
    out += e.text;
    pos = e.end;
  }
  out.append(bytes.substr(std::min(pos, bytes.size())));
  return out;
}

}  // namespace orvex::mapi
