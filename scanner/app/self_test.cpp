// The language self-test: made-up objects reported through the session's
// report routine, so that every result message shows in the results list.
#include <initializer_list>
#include <vector>

#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

constexpr const WCHAR* kInfectionXxx = u"@INFECT=inf@TYPE=Virus@NAME=Win32/XXX.A";
constexpr const WCHAR* kInfectionYyy = u"@INFECT=inf@TYPE=Virus@NAME=Win32/YYY.A";
constexpr std::uint32_t kNewName = 0xFFFFFFFFu;  // the value is the text "newname"

// The objects and texts of one section, freed when it ends.
class Section {
 public:
  // The heading is logged first, so it stands above the section's results. From here until the
  // destructor runs, the session reports into this object's own list.
  Section(ScanSession* session, const WCHAR* heading) : session_(session) {
    AddLogLine(heading, kLineClean, 0);
    InitResultList(&list_);
    session_->report_context = &list_;
    session_->result_callback = ReportResultLine;
  }
  // Frees the three texts of each record before the record itself, because their addresses are
  // read from it. The session lets go of list_ before the list is freed, so report_context does
  // not keep pointing into a dead section.
  ~Section() {
    for (ObjectRecord* object : objects_) {
      FreeGuestBlock(object->display_name);
      FreeGuestBlock(object->path);
      FreeGuestBlock(object->infection);
      FreeObjectRecord(object);
    }
    // These were only lent to report_value, so the loop over the records does not free them.
    for (GuestAddress text : texts_) FreeGuestBlock(text);
    session_->report_context = nullptr;
    FreeResultList(&list_);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Makes a record that the section owns; callers must not free it. It returns null when no record
  // could be made, and Report and InfectedThen let that null pass, so the test lines need no
  // checks of their own.
  ObjectRecord* Object(const WCHAR* name, std::int32_t kind, ObjectRecord* parent = nullptr) {
    ObjectRecord* object = NewObjectRecord();
    if (!object) return nullptr;
    object->session = SessionToken(session_);
    object->result_index = -1;
    // Two separate allocations of the same name, since the destructor frees display_name and path
    // each on its own.
    object->display_name = NewGuestText(name);
    object->path = NewGuestText(name);
    object->kind = kind;
    // The link is a guest address, 0 for an object without a parent. A child.ext made under the
    // archive gets depth 1, the archive itself 0.
    object->parent = parent ? GuestAddressOf(parent) : 0;
    object->depth = parent ? parent->depth + 1 : 0;
    object->location[0] = object->location[1] = object->location[2] = -1;
    objects_.push_back(object);
    return object;
  }

  void Report(ObjectRecord* object, std::uint32_t type, std::uint32_t code = 0, std::uint32_t value = 0,
              std::uint32_t actions = 0) {
    if (!object) return;
    // The infection text is allocated once per object. A second detection keeps the first text,
    // which would otherwise leak. Only child2.ext gets the second name.
    if (type == kReportDetection && object->infection == 0)
      object->infection = NewGuestText(object->display_name && IsSecond(object) ? kInfectionYyy : kInfectionXxx);
    // The marker is swapped for the address of a fresh text before the report goes out. texts_
    // remembers it until the section ends, as the record holds only its address.
    if (value == kNewName) {
      const GuestAddress text = NewGuestText(u"newname");
      texts_.push_back(text);
      value = text;
    }
    object->report_type = type;
    object->report_code = code;
    object->report_value = value;
    object->actions = actions;
    ReportObject(&list_, object);
  }

  // A fresh object reported infected, then as given.
  ObjectRecord* InfectedThen(const WCHAR* name, std::int32_t kind, std::uint32_t type, std::uint32_t code,
                             std::uint32_t value, std::uint32_t actions, ObjectRecord* parent = nullptr) {
    // Both reports use the same record, so the second one already carries the infection text set
    // by the first.
    ObjectRecord* object = Object(name, kind, parent);
    Report(object, kReportDetection);
    Report(object, type, code, value, actions);
    return object;
  }

 private:
  // Compares whole names: the loop stops at the first difference or at the end of kSecond, and
  // both texts must end there. For child.ext it stops at index 5, where '.' meets '2', and the
  // answer is false.
  static bool IsSecond(const ObjectRecord* object) {
    const WCHAR* name = GuestText(object->display_name);
    static constexpr WCHAR kSecond[] = u"child2.ext";
    if (!name) return false;
    int i = 0;
    for (; kSecond[i] && name[i] == kSecond[i]; ++i) {
    }
    return kSecond[i] == 0 && name[i] == 0;
  }

  ScanSession* session_;
  ResultList list_;
  std::vector<ObjectRecord*> objects_;
  std::vector<GuestAddress> texts_;
};

constexpr const WCHAR* kBootObjects[] = {u"?MBR:2", u"?ACTBOOT:2", u"?BOOT:A:"};
constexpr const WCHAR* kFile = u"C:\\testfile.exe";
constexpr const WCHAR* kArchive = u"C:\\archive.arch";

}  // namespace

// Each block holds one Section, so its records are freed before the next heading is logged. A
// record must not be used outside its block.
void RunSelfTest(ScanSession* session) {
  if (!session) return;
  // Kept because each Section's destructor leaves report_context null.
  void* saved_context = session->report_context;
  {
    Section s(session, u"Boot test");
    for (const WCHAR* name : kBootObjects) s.Report(s.Object(name, kKindBoot), kReportClean);
    for (const WCHAR* name : kBootObjects) s.Report(s.Object(name, kKindBoot), kReportDetection);
  }
  {
    Section s(session, u"Boot test - errors");
    for (const WCHAR* name : {u"?MBRBOOT:", u"?MBR:2", u"?ACTBOOT:2", u"?BOOT:A:"})
      s.Report(s.Object(name, kKindBoot), kReportError, 6);
    for (std::uint32_t value : {0u, 2u}) {
      for (const WCHAR* name : {u"?MBR:2", u"?ACTBOOT:2"}) s.Report(s.Object(name, kKindBoot), kReportError, 7, value);
      s.Report(s.Object(u"?BOOT:A:", kKindBoot), kReportError, 7, value);
    }
  }
  {
    Section s(session, u"Boot test - actions");
    struct Step {
      std::uint32_t type, code, value, actions;
    };
    const Step steps[] = {{4, 0, 0, 2}, {4, 0, 0, 256}, {5, 2, 0, 256}, {5, 2, 2, 256}, {5, 1, 0, 256}};
    for (const Step& step : steps)
      for (const WCHAR* name : kBootObjects) s.InfectedThen(name, kKindBoot, step.type, step.code, step.value, step.actions);
  }
  {
    Section s(session, u"Mem test");
    s.Report(s.Object(u"?MEM", kKindMemory), kReportClean);
    s.Report(s.Object(u"?MEM", kKindMemory), kReportDetection);
    // Held in a variable because memory_flag is set before the first report, and because both
    // reports go to this one record.
    ObjectRecord* block = s.Object(u"?MEM", kKindMemory);
    if (block) block->memory_flag = 1;
    s.Report(block, kReportDetection);
    s.Report(block, kReportActionResult, 20);
  }
  {
    Section s(session, u"Boot test errors");
    s.Report(s.Object(u"?MEM", kKindMemory), kReportError, 8);
    s.Report(s.Object(u"?MEM", kKindMemory), kReportError, 9);
  }
  {
    Section s(session, u"File test");
    s.Report(s.Object(kFile, kKindFile), kReportClean);
    s.Report(s.Object(kFile, kKindFile), kReportDetection);
  }
  {
    Section s(session, u"File test errors");
    s.Report(s.Object(kFile, kKindFile), kReportError, 5);
    for (std::uint32_t value : {0u, 1u, 2u, 4u}) s.Report(s.Object(kFile, kKindFile), kReportError, 3, value);
  }
  {
    Section s(session, u"Action test");
    struct Word {
      std::uint32_t actions, value;
    };
    // The words combine 2, 8 or 16 with high bits: 0xC0002 is 0x80000, 0x40000 and 2 together. The
    // words containing 8 also pass a new name.
    const Word words[] = {{2, 0},       {8, kNewName},       {16, 0},      {0x80002, 0},
                          {0x40002, 0}, {0x40008, kNewName}, {0x40010, 0}, {0xC0002, 0}};
    for (const Word& w : words) s.InfectedThen(kFile, kKindFile, kReportActionDone, 0, w.value, w.actions);
  }
  {
    Section s(session, u"Action test errors");
    for (std::uint32_t actions : {2u, 8u, 16u}) s.InfectedThen(kFile, kKindFile, kReportActionResult, 1, 0, actions);
    s.InfectedThen(kFile, kKindFile, kReportActionResult, 4, 0, 2);
    for (std::uint32_t value : {0u, 1u, 2u, 50u, 52u, 51u})
      for (std::uint32_t actions : {2u, 8u, 16u})
        s.InfectedThen(kFile, kKindFile, kReportActionResult, 2, value, actions);
  }
  {
    Section s(session, u"Archive test");
    ObjectRecord* archive = s.Object(kArchive, kKindArchive);
    s.Report(s.Object(u"child.ext", kKindFile, archive), kReportClean);
    s.Report(s.Object(u"child.ext", kKindFile, archive), kReportDetection);
    s.Report(s.Object(u"child.ext", kKindFile, archive), kReportDetection);
    s.Report(s.Object(u"child2.ext", kKindFile, archive), kReportDetection);
  }
  {
    Section s(session, u"Archive error test");
    ObjectRecord* archive = s.Object(kArchive, kKindArchive);
    // 2 to 7, 20 to 29 and 40 make 17 values, each reported with its own child record.
    std::vector<std::uint32_t> values = {2, 3, 4, 5, 6, 7};
    for (std::uint32_t v = 20; v <= 29; ++v) values.push_back(v);
    values.push_back(40);
    for (std::uint32_t value : values) s.Report(s.Object(u"child.ext", kKindFile, archive), kReportError, 1, value);
  }
  {
    Section s(session, u"Archive action test");
    // One archive record serves the whole section: it is reported clean first, is the parent of
    // the children, and gets its own action result after the steps.
    ObjectRecord* archive = s.Object(kArchive, kKindArchive);
    s.Report(archive, kReportClean);
    struct Step {
      std::uint32_t type, code, value, actions;
    };
    const Step steps[] = {{4, 0, 0, 2}, {4, 0, kNewName, 8}, {4, 0, 0, 16}, {4, 0, 0, 0x80002},
                          {5, 6, 0, 2}, {5, 6, kNewName, 8}, {5, 6, 0, 16}};
    for (const Step& step : steps)
      s.InfectedThen(u"child.ext", kKindFile, step.type, step.code, step.value, step.actions, archive);
    s.InfectedThen(u"child.ext", kKindFile, kReportActionResult, 6, 0, 16, archive);
    s.Report(archive, kReportActionResult, 5);
    s.Report(s.Object(u"child.ext", kKindFile, archive), kReportError, 4);
    s.Report(s.Object(u"child2.ext", kKindFile, archive), kReportError, 4);
    ObjectRecord* block = s.Object(u"?MEM", kKindMemory);
    if (block) block->memory_flag = 1;
    s.Report(block, kReportDetection);
    s.Report(block, kReportActionResult, 20);
    s.Report(s.Object(u"child.ext", kKindFile, archive), kReportError, 4);
  }
  session->report_context = saved_context;
}

}  // namespace orvex
