// The result list of one scan target: every report of the pipeline turned
// into result items (object record, infection value, status record, parent
// link) whose texts live in the list's own string heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result_records.h"
#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

constexpr std::uint32_t kResultInlineItems = 32;
constexpr std::uint32_t kResultInlineChars = 1024;
constexpr std::uint32_t kResultMaxItemGrowth = 1024;

// The writer's four item words.
constexpr int kItemInfectedCount = 0;
constexpr int kItemFlags = 1;
constexpr int kItemTarget = 2;
constexpr int kItemActionBits = 3;  // the record's word 584 until FinishResultList

// Item flags.
constexpr std::uint32_t kItemInfected = 0x1;
constexpr std::uint32_t kItemContainsInfected = 0x2;
constexpr std::uint32_t kItemErrorReported = 0x10;
constexpr std::uint32_t kItemKindWritten = 0x20;
constexpr std::uint32_t kItemActed = 0x80;
constexpr std::uint32_t kItemHidden = 0x40000000;

// Limits of the item texts when they are made.
constexpr int kObjectTextChars = 354;
constexpr int kInfectionTextChars = 256;
constexpr int kStatusTextChars = 16384;

// Report types of ObjectRecord::report_type.
constexpr std::uint32_t kReportClean = 1;
constexpr std::uint32_t kReportDetection = 2;
constexpr std::uint32_t kReportError = 3;
constexpr std::uint32_t kReportActionDone = 4;
constexpr std::uint32_t kReportActionResult = 5;
constexpr std::uint32_t kReportPseudoEntry = 6;
constexpr std::uint32_t kReportTempCopy = 7;
constexpr std::uint32_t kReportSampleKey = 12;
constexpr std::uint32_t kReportRefresh = 13;

// Action bits and their letters.
constexpr std::uint32_t kActionNone = 0x1;
constexpr std::uint32_t kActionClean = 0x2;
constexpr std::uint32_t kActionAsk = 0x4;
constexpr std::uint32_t kActionRename = 0x8;
constexpr std::uint32_t kActionDelete = 0x10;
constexpr std::uint32_t kActionMethod1 = 0x100;
constexpr std::uint32_t kActionQuarantine = 0x10000;
constexpr std::uint32_t kActionAtRestart = 0x40000;
constexpr std::uint32_t kActionCleanedByDelete = 0x80000;
constexpr std::uint32_t kActionOnContainer = 0x100000;
constexpr std::uint32_t kActionAllDealtWith = 0x200000;
constexpr std::uint32_t kActionSubmit = 0x400000;

// Not copyable: the item and string pointers may point into the record.
struct ResultList {
  std::uint32_t count;
  std::uint32_t capacity;
  ResultItem* items;  // inline_items until the list grows
  ResultItem inline_items[kResultInlineItems];
  // String heap: one empty string first, then the strings added.
  win::WCHAR* heap_start;
  win::WCHAR* heap_end;     // next free character
  win::WCHAR* last_string;  // the last string added, null when none
  win::WCHAR* heap_limit;
  win::WCHAR inline_heap[kResultInlineChars];
};

void InitResultList(ResultList* list);
// Frees the heap parts; the list is empty again afterwards.
void FreeResultList(ResultList* list);

// Appends a copy of the item and adopts its strings; the index, or -1 when
// memory runs out.
int AddResultItem(ResultList* list, const ResultItem* item);
// Heap operations; each returns the string as it now lies in the heap, or
// null when memory runs out (the heap is then unchanged).
const win::WCHAR* AddListString(ResultList* list, const win::WCHAR* text);
const win::WCHAR* ReplaceListString(ResultList* list, const win::WCHAR* old_string, const win::WCHAR* text);
const win::WCHAR* AppendListString(ResultList* list, const win::WCHAR* string, const win::WCHAR* text);
// A string already in the heap stays; any other is added.
const win::WCHAR* AdoptListString(ResultList* list, const win::WCHAR* text);
bool AdoptItemStrings(ResultList* list, ResultItem* item);
// Room for `chars` more characters; false when memory runs out.
bool GrowStringHeap(ResultList* list, std::size_t chars);

// The session's report callback becomes ReportObject on this list.
void AttachResultList(ObjectRecord* session_object, ResultList* list);
// The report callback: the index of the object's item, or -1.
int ReportObject(void* list, ObjectRecord* object);
void FinishResultList(ResultList* list);
void MarkParentsInfected(ScanSession* session, ResultList* list, int index, const win::WCHAR* value);
void MarkEntriesParentFailed(ScanSession* session, ResultList* list, int index, int code);

// Appends "%KEY=VALUE" (quoted and escaped with `quote`): 0 when written, 1
// when it did not fit (nothing is left of it).
int ScanRecordAppendField(const win::WCHAR* key, const win::WCHAR* value, win::WCHAR* record, int capacity,
                          bool quote);
// Letters of the action bits in bit order (at most 15 and a terminator).
void ActionLettersFromBits(std::uint32_t bits, win::WCHAR* letters);
std::uint32_t ActionBitsFromLetters(const win::WCHAR* letters);
// 0 for a status above 100.
win::WCHAR ResultCodeLetter(std::uint32_t status);
const win::WCHAR* ObjectKindName(std::int32_t kind);

// The infection value of the session's latest engine result for the object;
// `name` (200 characters, may be null) gets the engine's name text.
void FormatInfectionText(const ScanSession* session, const ObjectRecord* object, win::WCHAR* text,
                         int capacity, win::WCHAR* name);

}  // namespace orvex
