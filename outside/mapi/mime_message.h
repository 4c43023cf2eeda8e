// One mail message as a MIME tree over its own bytes: each part knows where
// its header fields, its body and (inside a multipart) its delimiter line
// begin and end, so that a message can be rebuilt with only the changed
// parts rewritten and every other byte as it was. Broken mail is read as
// far as it goes: a missing closing boundary ends the part at the end of
// the message, nesting stops at kMaxNesting and the tree at kMaxParts parts,
// bad transfer text is decoded around what cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::mapi {

constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxParts = 10000;

struct HeaderField {
  std::size_t start = 0;  // first byte of the name
  std::size_t end = 0;    // after the field's last line break
  std::string name;       // lower case
  std::string value;      // unfolded, without the line breaks
};

struct MimeParam {
  std::string name;   // lower case, without an RFC 2231 section or "*"
  std::string value;  // decoded to the system code page
};

struct MimePart {
  std::size_t delimiter = std::string::npos;  // start of the "--boundary" line before it, inside a multipart
  std::size_t next_delimiter = 0;             // where the next delimiter line (or the multipart's end) starts
  std::size_t header_start = 0;
  std::size_t body_start = 0;
  std::size_t body_end = 0;  // before the line break that belongs to the next delimiter
  std::vector<HeaderField> fields;
  std::string type = "text";  // lower case
  std::string subtype = "plain";
  std::vector<MimeParam> type_params;
  std::string disposition;  // lower case, empty when none
  std::vector<MimeParam> disposition_params;
  std::string encoding;  // lower case Content-Transfer-Encoding, empty when none
  std::vector<std::size_t> children;
};

// Where an attachment's data lives and how it is to be shown.
struct AttachmentInfo {
  std::size_t part = 0;    // index into MimeMessage::parts
  std::string long_name;   // system code page; empty when the part names none
  std::int32_t method = 1; // ATTACH_BY_VALUE, _BY_REFERENCE or _EMBEDDED_MSG
};

struct MimeMessage {
  std::vector<MimePart> parts;  // parts[0] is the message itself
  std::vector<AttachmentInfo> attachments;
  bool has_subject = false;
  std::string subject;  // system code page
  std::string eol = "\r\n";  // the line end the message's header uses
};

MimeMessage ParseMimeMessage(std::string_view bytes);

// A header text with RFC 2047 encoded words decoded, in the system code page
// ("?" for what it cannot show).
std::string DecodeHeaderText(std::string_view text);

// The part's body decoded from its transfer encoding.
std::string DecodePartBody(std::string_view bytes, const MimePart& part);
// `data` in the part's transfer encoding, lines ended with `eol`.
std::string EncodePartBody(const MimePart& part, std::string_view data, const std::string& eol);

// The 8.3 form of a long file name ("report.final.docx": "REPORT~1.DOC").
std::string ShortFileName(const std::string& long_name);
// The extension with its dot (".docx"), empty without one.
std::string FileExtension(const std::string& name);

// What SaveChanges asks of one attachment.
struct AttachmentChange {
  std::size_t attachment = 0;
  bool remove = false;
  bool new_data = false;
  std::string data;
  bool new_name = false;
  std::string long_name;  // system code page
};

// The message rebuilt from its own bytes with the changes applied; `quote_from`
// puts ">" before lines of new text that begin with "From " (inside an mbox).
std::string RebuildMessage(std::string_view bytes, const MimeMessage& message,
                           const std::vector<AttachmentChange>& changes, bool quote_from);

}  // namespace orvex::mapi
