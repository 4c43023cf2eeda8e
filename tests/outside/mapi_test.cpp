// The mail library driven through its entry points as a caller binds them:
// stores, folders, messages and attachments of real Maildir folders and
// mbox files, broken mail, and a rewrite that meets new mail.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mapi.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "tests/support/mail_text.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::Base64Lines;
using orvex::testing::ReadFileBytes;
using orvex::testing::WriteFileBytes;

// Here the string is just a payload of known bytes: attachments are compared with it after
// decoding.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";


// Returns a part's headers, a blank line and `body` as given, so the caller has to encode the body
// to suit `encoding`. The result fits after a boundary line and also directly after a Subject
// line, where the whole message becomes the attachment.
std::string Attached(const std::string& name, const std::string& body, const std::string& encoding = "base64") {
  return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding +
         "\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + body;
}

// A message nested `depth` multiparts deep with one attachment inside.
std::string Nested(int depth) {
  // Wraps from the inside out: Nested(2) puts the attachment into "n2" and that into "n1", which
  // ends up outermost. From ten levels on "n1" is also the beginning of "n10", so the reader has
  // to compare boundary lines whole.
  std::string inner = Attached("deep.com", Base64Lines(kEicar));
  for (int i = depth; i > 0; --i) {
    const std::string b = "n" + std::to_string(i);
    inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner + "\r\n--" + b +
            "--\r\n";
  }
  return "Subject: nested\r\n" + inner;
}

// SetUp loads the library and looks up its functions by name. OpenStore then takes the steps of a
// MAPI client: initialize, log on, find the store in the table, open it. From there TopFolder,
// Messages and AttachmentData lead down one level each, to the folder, its messages and their
// data. Whatever the helpers hand out carries a reference the test has to release, while the
// session and the store stay in members for TearDown.
class MapiLibrary : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    const std::u16string name = win::LinuxToWindowsPath(std::string(ORVEX_BIN_DIR) + "/MAPI32.DLL");
    library_ = win::LoadLibraryW(name.c_str());
    ASSERT_NE(library_, 0u);
    Bind("MAPIInitialize", &initialize_);
    Bind("MAPILogonEx", &logon_);
    Bind("MAPIUninitialize", &uninitialize_);
    Bind("MAPIFreeBuffer", &free_buffer_);
    // These functions are exported under their decorated stdcall names, where the number is the
    // size of the arguments at 4 bytes apiece: HrQueryAllRows takes six, hence @24, and
    // HrGetOneProp three, hence @12.
    Bind("UlRelease@4", &release_);
    Bind("HrQueryAllRows@24", &query_all_rows_);
    Bind("HrGetOneProp@12", &get_one_prop_);
    Bind("HrSetOneProp@8", &set_one_prop_);
    Bind("FreeProws@4", &free_rows_);
  }
  // Undoes the steps in reverse: the store before its session, both before MAPIUninitialize, and
  // the library last, since the calls before it run its code. The checks let this work after a
  // setup that stopped halfway. The variable is removed because the environment outlives the test.
  void TearDown() override {
    if (store_) store_->Release();
    if (session_) release_(session_);
    if (initialized_) uninitialize_();
    if (library_) win::FreeLibrary(library_);
    unsetenv("ORVEX_MAILSTORES");
    RootedTest::TearDown();
  }
  // GetProcAddress returns an untyped address, so T comes from the member that receives it. A
  // missing name leaves Bind but not SetUp, which goes on to look up the rest; the failure still
  // keeps the test's body from running.
  template <class T>
  void Bind(const char* name, T* target) {
    *target = reinterpret_cast<T>(win::GetProcAddress(library_, name));
    ASSERT_NE(*target, nullptr) << name;
  }

  // Logs on with one store, "Box" at `path`, and opens it.
  void OpenStore(const std::string& path, bool writable) {
    // The variable has to be set before the logon, whose session lists the stores it names. The
    // last argument replaces a value left from an earlier call.
    setenv("ORVEX_MAILSTORES", ("Box=" + path).c_str(), 1);
    ASSERT_EQ(initialize_(nullptr), win::S_OK);
    // Noted at once, so TearDown balances the call even if a later step here fails.
    initialized_ = true;
    ASSERT_EQ(logon_(0, nullptr, nullptr, win::MAPI_EXTENDED | win::MAPI_USE_DEFAULT | win::MAPI_NO_MAIL, &session_),
              win::S_OK);
    win::IMAPITable* table = nullptr;
    ASSERT_EQ(session_->GetMsgStoresTable(0, &table), win::S_OK);
    win::SRowSet* rows = nullptr;
    // The order of the columns fixes the indexes used below: lpProps[0] is the entry id, [1] the
    // name and [2] the default flag.
    win::SizedSPropTagArray<3> columns{3, {win::PR_ENTRYID, win::PR_DISPLAY_NAME, win::PR_DEFAULT_STORE}};
    ASSERT_EQ(query_all_rows_(table, columns.get(), nullptr, nullptr, 0, &rows), win::S_OK);
    release_(table);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_STREQ(rows->aRow[0].lpProps[1].Value.lpszA, "Box");
    EXPECT_EQ(rows->aRow[0].lpProps[2].Value.b, 1);
    // This copies a length and a pointer, not the bytes. They belong to the rows, which is why
    // free_rows_ comes after OpenMsgStore.
    const win::SBinary entry = rows->aRow[0].lpProps[0].Value.bin;
    // Without MAPI_BEST_ACCESS a store is opened for reading, and that is what `writable` chooses.
    ASSERT_EQ(session_->OpenMsgStore(0, entry.cb, reinterpret_cast<const win::ENTRYID*>(entry.lpb), nullptr,
                                     win::MDB_NO_DIALOG | (writable ? win::MAPI_BEST_ACCESS : 0), &store_),
              win::S_OK);
    free_rows_(rows);
  }

  // Asks the store for the entry id of its top folder and opens that. The id lies inside
  // `subtree`, so it is freed after OpenEntry. The result is null when the property or the folder
  // cannot be had; otherwise the caller releases it.
  win::IMAPIFolder* TopFolder() {
    win::SPropValue* subtree = nullptr;
    EXPECT_EQ(get_one_prop_(store_, win::PR_IPM_SUBTREE_ENTRYID, &subtree), win::S_OK);
    if (!subtree) return nullptr;
    win::ULONG type = 0;
    void* folder = nullptr;
    EXPECT_EQ(store_->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<const win::ENTRYID*>(subtree->Value.bin.lpb),
                                nullptr, win::MAPI_BEST_ACCESS, &type, &folder),
              win::S_OK);
    free_buffer_(subtree);
    EXPECT_EQ(type, win::MAPI_FOLDER);
    return static_cast<win::IMAPIFolder*>(folder);
  }

  // The messages of a folder, opened in order (the caller releases them).
  std::vector<win::IMessage*> Messages(win::IMAPIFolder* folder) {
    std::vector<win::IMessage*> out;
    win::IMAPITable* table = nullptr;
    // A folder without a contents table counts as empty.
    if (folder->GetContentsTable(0, &table) != win::S_OK) return out;
    win::SRowSet* rows = nullptr;
    win::SizedSPropTagArray<2> columns{2, {win::PR_ENTRYID, win::PR_OBJECT_TYPE}};
    EXPECT_EQ(query_all_rows_(table, columns.get(), nullptr, nullptr, 0, &rows), win::S_OK);
    release_(table);
    // The result follows the order of the table. A message that cannot be opened is left out,
    // which would shift those after it, so the tests check the number of messages before they use
    // an index.
    for (win::ULONG i = 0; rows && i < rows->cRows; ++i) {
      const win::SBinary entry = rows->aRow[i].lpProps[0].Value.bin;
      win::ULONG type = 0;
      void* message = nullptr;
      if (folder->OpenEntry(entry.cb, reinterpret_cast<const win::ENTRYID*>(entry.lpb), nullptr, win::MAPI_BEST_ACCESS,
                            &type, &message) == win::S_OK)
        out.push_back(static_cast<win::IMessage*>(message));
    }
    free_rows_(rows);
    return out;
  }

  // Each attachment stored by value: its data, read through its stream.
  std::vector<std::string> AttachmentData(win::IMessage* message) {
    std::vector<std::string> out;
    win::IMAPITable* table = nullptr;
    if (message->GetAttachmentTable(0, &table) != win::S_OK) return out;
    win::SRowSet* rows = nullptr;
    win::SizedSPropTagArray<1> columns{1, {win::PR_ATTACH_NUM}};
    EXPECT_EQ(query_all_rows_(table, columns.get(), nullptr, nullptr, 0, &rows), win::S_OK);
    release_(table);
    for (win::ULONG i = 0; rows && i < rows->cRows; ++i) {
      win::IAttach* attach = nullptr;
      // Attachments are opened by the number from the table, not by their row.
      if (message->OpenAttach(static_cast<win::ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr, 0, &attach) !=
          win::S_OK)
        continue;
      void* raw = nullptr;
      if (attach->OpenProperty(win::PR_ATTACH_DATA_BIN, &win::IID_IStream, 0, 0, &raw) == win::S_OK) {
        auto* stream = static_cast<win::IStream*>(raw);
        win::STATSTG stat{};
        // STATFLAG_NONAME leaves the name out of the answer, so there is no string to free
        // afterwards.
        stream->Stat(&stat, win::STATFLAG_NONAME);
        std::string data(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
        win::ULONG read = 0;
        // The buffer has the size that Stat reported and is then cut to what Read delivered, so a
        // short read shows up as short data instead of a tail of zeros.
        stream->Read(data.data(), static_cast<win::ULONG>(data.size()), &read);
        data.resize(read);
        out.push_back(std::move(data));
        stream->Release();
      }
      attach->Release();
    }
    free_rows_(rows);
    return out;
  }

  win::HMODULE library_ = 0;
  // The library's functions as SetUp found them; they can be called as long as library_ is loaded.
  win::MAPIINITIALIZE initialize_ = nullptr;
  win::MAPILOGONEX logon_ = nullptr;
  win::MAPIUNINITIALIZE uninitialize_ = nullptr;
  win::MAPIFREEBUFFER free_buffer_ = nullptr;
  win::ULRELEASE release_ = nullptr;
  win::HRQUERYALLROWS query_all_rows_ = nullptr;
  win::HRGETONEPROP get_one_prop_ = nullptr;
  win::HRSETONEPROP set_one_prop_ = nullptr;
  win::FREEPROWS free_rows_ = nullptr;
  // True from MAPIInitialize to MAPIUninitialize. A test that ends its session itself has to reset
  // this along with the two pointers below, or TearDown would do it a second time.
  bool initialized_ = false;
  win::IMAPISession* session_ = nullptr;
  win::IMsgStore* store_ = nullptr;
};

// This test does not go through OpenStore, so it sets the variable and initialized_ itself. The
// session pointer has to stay null after the failure, since TearDown releases it otherwise.
TEST_F(MapiLibrary, ALogonWithoutStoresFails) {
  setenv("ORVEX_MAILSTORES", "", 1);
  ASSERT_EQ(initialize_(nullptr), win::S_OK);
  initialized_ = true;
  EXPECT_EQ(logon_(0, nullptr, nullptr, win::MAPI_USE_DEFAULT, &session_), win::MAPI_E_LOGON_FAILED);
  EXPECT_EQ(session_, nullptr);
}

// A message held open remembers the mbox as it was read. Saving it means writing the file anew,
// and doing so from that older state would drop mail that has arrived since. The save therefore
// has to fail and leave the file alone.
TEST_F(MapiLibrary, AnMboxThatGotNewMailSinceTheMessageWasReadIsNotReplaced) {
  const std::string mbox = Path("inbox");
  // In an mbox a message begins with a "From " line and ends with an empty line. Those are written
  // with a bare \n here, the mail itself with CRLF, so the reader has to cope with both in one
  // file.
  const std::string first = "From a@example.org Sat Dec 19 14:15:00 2026\nSubject: one\r\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
                            Attached("eicar.com", Base64Lines(kEicar)) + "\r\n--b--\r\n\n";
  ASSERT_TRUE(WriteFileBytes(mbox, first));
  ASSERT_NO_FATAL_FAILURE(OpenStore(mbox, true));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), 1u);
  // The deletion gives SaveChanges something to write.
  EXPECT_EQ(messages[0]->DeleteAttach(0, 0, nullptr, 0), win::S_OK);
  // New mail arrives while the message is held.
  const std::string second = "From b@example.org Sat Dec 19 14:20:00 2026\nSubject: two\r\n\r\nnew mail\r\n\n";
  {
    // Opened for appending, as a delivery would do it: the first message's bytes stay where they
    // are and the file grows.
    FILE* file = std::fopen(mbox.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite(second.data(), 1, second.size(), file);
    std::fclose(file);
  }
  EXPECT_EQ(messages[0]->SaveChanges(win::KEEP_OPEN_READWRITE), win::MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(ReadFileBytes(mbox), first + second);
  // Nothing was left beside it: no copy, no lock.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("inbox") != std::string::npos; }),
            1)
      << ::testing::PrintToString(names);
  for (win::IMessage* m : messages) m->Release();
  folder->Release();
}

// Writes `data` into attachment 0 of the message through its stream and
// saves attachment and message.
win::HRESULT WriteAttachment(win::IMessage* message, const std::string& data) {
  // The steps build on each other: the stream fills the attachment, the attachment's SaveChanges
  // hands it to the message, and the message's SaveChanges brings it to the file. The result is
  // that of the step that failed, or E_FAIL when there is no attachment to open.
  win::IAttach* attach = nullptr;
  if (message->OpenAttach(0, nullptr, win::MAPI_BEST_ACCESS, &attach) != win::S_OK) return win::E_FAIL;
  void* raw = nullptr;
  win::HRESULT hr = attach->OpenProperty(win::PR_ATTACH_DATA_BIN, &win::IID_IStream, 0, win::MAPI_MODIFY, &raw);
  if (hr == win::S_OK) {
    auto* stream = static_cast<win::IStream*>(raw);
    // The stream is emptied first, because writing replaces just the bytes it covers: "new" over
    // "old text" would otherwise leave "new text".
    win::ULARGE_INTEGER size{};
    stream->SetSize(size);
    win::ULONG written = 0;
    stream->Write(data.data(), static_cast<win::ULONG>(data.size()), &written);
    stream->Release();
    hr = attach->SaveChanges(0);
  }
  attach->Release();
  return hr == win::S_OK ? message->SaveChanges(win::KEEP_OPEN_READWRITE) : hr;
}

// A line beginning with "From " would be taken for the start of the next message, so the library
// has to put a ">" before it when it saves. A line that already reads ">From " gets one more, so
// that taking one away restores the original text.
TEST_F(MapiLibrary, NewTextInAnMboxCannotStartAMessage) {
  const std::string mbox = Path("inbox");
  const std::string head = "From a@example.org Sat Dec 19 14:15:00 2026\nSubject: one\r\n"
                           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n";
  const std::string tail = "\r\n--b--\r\n\n";
  const std::string next = "From b@example.org Sat Dec 19 14:20:00 2026\nSubject: two\r\n\r\nsecond\r\n\n";
  ASSERT_TRUE(WriteFileBytes(mbox, head + Attached("a.txt", "old text", "8bit") + tail + next));
  // The mode is set explicitly, so that a rewrite through a new file has to carry it over.
  ASSERT_EQ(chmod(mbox.c_str(), 0640), 0);
  ASSERT_NO_FATAL_FAILURE(OpenStore(mbox, true));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), 2u);
  // With its quoting marks the new text has 27 bytes where the old one had 8, so the second
  // message moves 19 bytes further into the file.
  EXPECT_EQ(WriteAttachment(messages[0], "new\nFrom here\n>From there"), win::S_OK);
  EXPECT_EQ(ReadFileBytes(mbox), head + Attached("a.txt", "new\n>From here\n>>From there", "8bit") + tail + next);
  struct stat st {};
  ASSERT_EQ(stat(mbox.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The second message is where it now is.
  EXPECT_EQ(AttachmentData(messages[1]).size(), 0u);
  // messages[1] was opened before the rewrite, so its subject can come out right only if it is
  // read at the new position or was kept.
  win::SPropValue* subject = nullptr;
  ASSERT_EQ(get_one_prop_(messages[1], win::PR_SUBJECT, &subject), win::S_OK);
  EXPECT_STREQ(subject->Value.lpszA, "two");
  free_buffer_(subject);
  for (win::IMessage* m : messages) m->Release();
  folder->Release();
}

// The same write is tried twice on the same file, first through a store opened for reading, then
// through a writable one. The first attempt must leave the file byte for byte as it was, the
// second must change the attachment and keep the file's mode and time.
TEST_F(MapiLibrary, AMaildirMessageIsReplacedWithItsModeAndAReadOnlyStoreIsNot) {
  const std::string box = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + d);
  // ":2,S" is the Maildir suffix for flags, S meaning that the mail has been seen. The name has to
  // survive the rewrite, as the file is read under it again.
  const std::string file = box + "/new/1:2,S";
  const std::string mail = "Subject: x\r\n" + Attached("a.bin", Base64Lines("abc"));
  ASSERT_TRUE(WriteFileBytes(file, mail));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // Access and modification time, both set to a moment in the past, so a file that merely got the
  // current time would be noticed.
  const struct timespec delivered[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), delivered, 0), 0);
  {
    ASSERT_NO_FATAL_FAILURE(OpenStore(box, false));
    win::IMAPIFolder* folder = TopFolder();
    std::vector<win::IMessage*> messages = Messages(folder);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(WriteAttachment(messages[0], "xyz"), win::MAPI_E_NO_ACCESS);
    EXPECT_EQ(ReadFileBytes(file), mail);
    messages[0]->Release();
    folder->Release();
    // The first session is ended by hand because OpenStore puts the second one into the same
    // members. Clearing them keeps TearDown from releasing the old objects again if the second
    // OpenStore fails early.
    store_->Release();
    store_ = nullptr;
    release_(session_);
    session_ = nullptr;
    uninitialize_();
    initialized_ = false;
  }
  ASSERT_NO_FATAL_FAILURE(OpenStore(box, true));
  win::IMAPIFolder* folder = TopFolder();
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(WriteAttachment(messages[0], "xyz"), win::S_OK);
  // The stream took the plain bytes and the file holds them in the part's own encoding: "abc" was
  // stored as YWJj, "xyz" is stored as eHl6.
  EXPECT_EQ(ReadFileBytes(file), "Subject: x\r\n" + Attached("a.bin", Base64Lines("xyz")));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);  // its delivery time
  EXPECT_TRUE(fs::is_empty(box + "/tmp"));
  // The message that was open during the save shows the new data as well.
  EXPECT_EQ(AttachmentData(messages[0]), std::vector<std::string>{"xyz"});
  messages[0]->Release();
  folder->Release();
}

// Damage in a message must not cost more than the damaged place: each file still counts as one
// message, even the empty one, and its attachments are read as far as they can be made out.
TEST_F(MapiLibrary, BrokenMailIsReadAsFarAsItGoes) {
  struct Case {
    const char* name;
    std::string mail;
    std::vector<std::string> attachments;  // their data, in order
  };
  std::string junk_base64 = Base64Lines(kEicar, 10);
  // "!" and "*" are not base64 characters. The decoder has to skip them and go on, as the whole
  // string is expected.
  junk_base64.insert(12, "!!**");
  // An entry of "" means an attachment without data, an empty list means no attachment. With the
  // boundary "b" the line "--bb" does not count as one, and "AAAA" decodes to three zero bytes. At
  // 31 levels the attachment is found, at 40 it is not. In "a=3Db=\r\nc=" the "=3D" is an equals
  // sign, "=\r\n" joins the lines and the lone "=" at the end is kept, which gives "a=bc=".
  const std::vector<Case> cases = {
      {"no closing boundary",
       "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" + Attached("a.com", Base64Lines(kEicar)),
       {kEicar}},
      {"bad base64", "Subject: x\r\n" + Attached("a.com", junk_base64), {kEicar}},
      {"no header", "just text\r\nwithout any header\r\n", {}},
      {"header without body", "Subject: x\r\nContent-Disposition: attachment; filename=a.com", {""}},
      {"empty", "", {}},
      {"nesting 31 levels", Nested(31), {kEicar}},
      {"nesting 40 levels", Nested(40), {}},
      {"boundary that starts another", "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--bb\r\n--b\r\n" +
                                          Attached("a.com", "AAAA") + "\r\n--b--\r\n",
       {std::string(3, '\0')}},
      {"more parts than are read", [] {
         // 20000 small parts come before last.com, and the expected list stops after 9999 of them,
         // so the attachment at the end is not reached.
         std::string mail = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
         for (int i = 0; i < 20000; ++i) mail += "--b\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
         return mail + "--b\r\n" + Attached("last.com", Base64Lines(kEicar)) + "\r\n--b--\r\n";
       }(),
       std::vector<std::string>(9999, "x")},
      {"quoted-printable that ends in =", "Subject: x\r\n" + Attached("q.txt", "a=3Db=\r\nc=", "quoted-printable"),
       {"a=bc="}},
  };
  const std::string box = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + d);
  // Numbers from 100 up have the same length, so sorted names follow the order of the cases and
  // messages[i] belongs to cases[i].
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(WriteFileBytes(box + "/cur/" + std::to_string(100 + i), cases[i].mail));
  ASSERT_NO_FATAL_FAILURE(OpenStore(box, false));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(AttachmentData(messages[i]), cases[i].attachments);
    messages[i]->Release();
  }
  folder->Release();
}

TEST_F(MapiLibrary, AttachmentNamesAndSubjectsAreDecodedIntoTheSystemCodePage) {
  struct Case {
    const char* name;
    std::string headers;
    const char* long_name;   // CP1251
    const char* short_name;
    const char* extension;
  };
  // The short name is in 8.3 form: "report.final.docx" becomes REPORT~1.DOC, while the extension
  // keeps its full ".docx". %D0%A1 and %D1%87 are the UTF-8 bytes of two Cyrillic letters, D1 and
  // F7 in CP1251; the small one stays small in the short name, where a to z become capitals. The
  // character %E4%B8%AD has no place in CP1251 and turns into "?" in the long name and "_" in the
  // short one.
  const Case cases[] = {
      {"plain", "Content-Disposition: attachment; filename=\"report.final.docx\"\r\n", "report.final.docx",
       "REPORT~1.DOC", ".docx"},
      {"8.3 already", "Content-Disposition: attachment; filename=a.exe\r\n", "a.exe", "A.EXE", ".exe"},
      {"RFC 2231 sections", "Content-Disposition: attachment; filename*0*=utf-8''%D0%A1; filename*1*=%D1%87.txt\r\n",
       "\xD1\xF7.txt", "\xD1\xF7.TXT", ".txt"},
      {"RFC 2047 in a name", "Content-Type: text/plain; name=\"=?UTF-8?Q?=D0=A1=D1=87?=.com\"\r\n",
       "\xD1\xF7.com", "\xD1\xF7.COM", ".com"},
      {"outside the code page", "Content-Disposition: attachment; filename*=utf-8''%E4%B8%AD.bin\r\n", "?.bin",
       "_~1.BIN", ".bin"},
  };
  const std::string box = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + d);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The encoded word holds the bytes F3 DE C5 D4, which are KOI8-R. The same letters in CP1251
    // are D1 F7 E5 F2, as the check of the subject expects.
    ASSERT_TRUE(WriteFileBytes(box + "/cur/" + std::to_string(100 + i),
                               "Subject: =?koi8-r?B?897F1A==?= x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                               "--b\r\n" + cases[i].headers + "\r\ndata\r\n--b--\r\n"));
  }
  ASSERT_NO_FATAL_FAILURE(OpenStore(box, false));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    win::SPropValue* subject = nullptr;
    ASSERT_EQ(get_one_prop_(messages[i], win::PR_SUBJECT, &subject), win::S_OK);
    EXPECT_STREQ(subject->Value.lpszA, "\xD1\xF7\xE5\xF2 x");  // "Счет x", from KOI8-R
    free_buffer_(subject);
    win::IAttach* attach = nullptr;
    ASSERT_EQ(messages[i]->OpenAttach(0, nullptr, 0, &attach), win::S_OK);
    // Three properties of one attachment, read in the same way. The library allocates each value,
    // so it is freed before the next one is asked for.
    for (const auto& [tag, expected] : {std::pair{win::PR_ATTACH_LONG_FILENAME, cases[i].long_name},
                                        std::pair{win::PR_ATTACH_FILENAME, cases[i].short_name},
                                        std::pair{win::PR_ATTACH_EXTENSION, cases[i].extension}}) {
      win::SPropValue* value = nullptr;
      ASSERT_EQ(get_one_prop_(attach, tag, &value), win::S_OK);
      EXPECT_STREQ(value->Value.lpszA, expected);
      free_buffer_(value);
    }
    attach->Release();
    messages[i]->Release();
  }
  folder->Release();
}

TEST_F(MapiLibrary, AHundredMegabyteAttachmentIsReadWhole) {
  const std::string box = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + d);
  // In base64 the 100,000,000 bytes become 133,333,336 characters, line breaks not counted.
  const std::string data(100 * 1000 * 1000, 'z');
  ASSERT_TRUE(WriteFileBytes(box + "/cur/big", "Subject: big\r\n" + Attached("big.bin", Base64Lines(data))));
  ASSERT_NO_FATAL_FAILURE(OpenStore(box, false));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  std::vector<win::IMessage*> messages = Messages(folder);
  ASSERT_EQ(messages.size(), 1u);
  const std::vector<std::string> attachments = AttachmentData(messages[0]);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].size(), data.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings on a failure.
  EXPECT_TRUE(attachments[0] == data);
  messages[0]->Release();
  folder->Release();
}

// The link targets hold a message that would be read if it lay in the store itself. One link
// stands for a message in cur, the other for a subfolder, which in a Maildir is a directory whose
// name starts with a dot. Following either would bring in files from outside the store.
TEST_F(MapiLibrary, LinksInsideAStoreAreNotFollowed) {
  const std::string box = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box + "/" + d);
  fs::create_directories(Path("outside/cur"));
  ASSERT_TRUE(WriteFileBytes(Path("outside/cur/1"), "Subject: x\r\n" + Attached("a.com", Base64Lines(kEicar))));
  fs::create_symlink(Path("outside/cur/1"), box + "/cur/link");
  fs::create_directory_symlink(Path("outside"), box + "/.Linked");
  ASSERT_NO_FATAL_FAILURE(OpenStore(box, false));
  win::IMAPIFolder* folder = TopFolder();
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(Messages(folder).empty());
  win::IMAPITable* table = nullptr;
  ASSERT_EQ(folder->GetHierarchyTable(0, &table), win::S_OK);
  // Starts at 99, so the 0 expected below has to come from GetRowCount.
  win::ULONG count = 99;
  EXPECT_EQ(table->GetRowCount(0, &count), win::S_OK);
  EXPECT_EQ(count, 0u);
  table->Release();
  folder->Release();
}

}  // namespace
