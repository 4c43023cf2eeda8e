// Result messages: scan-result records turned into the texts that logs,
// lists, alert windows and message boxes show, and the tagged message
// templates that every subsystem fills.
#pragma once

#include <cstdint>

#include "common/resource_chain.h"
#include "common/result_records.h"
#include "platform/wintypes.h"

namespace orvex {

// Output forms (low 16 bits of the form word) and flags.
inline constexpr std::uint32_t kFormLine = 1;
inline constexpr std::uint32_t kFormSentence = 2;
inline constexpr std::uint32_t kFormRow = 4;
inline constexpr std::uint32_t kFlagIndent = 0x10000;           // two blanks before a contained object
inline constexpr std::uint32_t kFlagReplace = 0x20000;          // each action/error replaces the last
inline constexpr std::uint32_t kFlagAdvice = 0x40000;           // cleaning advice in the action text
inline constexpr std::uint32_t kFlagUserInfo = 0x80000;         // UINFO texts in the error text
inline constexpr std::uint32_t kFlagFootnotes = 0x100000;       // " [1]", " [7]", " [4]" marks
inline constexpr std::uint32_t kFlagNoObjectSentence = 0x200000;
inline constexpr std::uint32_t kFlagNoActions = 0x400000;

enum ResultStatus : int {
  kResultNothingFound = 1001,
  kResultInfected = 1002,
  kResultActionDone = 1003,
  kResultActionFailed = 1004,
  kResultError = 1005,
  kResultNotScannedInside = 1006,
};

// Fills a template: each section "<" TAG text ">" named by the tag list
// (e.g. "<ACTION><ADDSTRING>") loses its brackets and tag and gets its value
// at its "%s"; a section whose value is null or empty is dropped whole. The
// values are in tag-list order; tags past `value_count` have none. The text is
// never used as a printf format: a "%s" outside a kept section reads as
// nothing and "%%" as "%". A null tag list copies the template unchanged.
// The result is cut to capacity-1 characters and terminated; returns its
// length, or -1 (destination unwritten) for a template over 999 characters,
// more than 20 tags, a malformed tag, or a capacity below 1.
int FillTemplate(WCHAR* destination, int capacity, const WCHAR* text, const WCHAR* tags,
                 const WCHAR* const* values, int value_count);

template <typename... Values>
int FormatTemplate(WCHAR* destination, int capacity, const WCHAR* text, const WCHAR* tags,
                   Values... values) {
  const WCHAR* list[] = {static_cast<const WCHAR*>(values)..., nullptr};
  return FillTemplate(destination, capacity, text, tags, list, sizeof...(values));
}

int FillModuleTemplate(win::HMODULE module, WCHAR* destination, int capacity, int id,
                       const WCHAR* tags, const WCHAR* const* values, int value_count);

// The template (at most 1023 characters) loaded from a module, then filled.
template <typename... Values>
int FormatModuleTemplate(win::HMODULE module, WCHAR* destination, int capacity, int id,
                         const WCHAR* tags, Values... values) {
  const WCHAR* list[] = {static_cast<const WCHAR*>(values)..., nullptr};
  return FillModuleTemplate(module, destination, capacity, id, tags, list, sizeof...(values));
}

template <typename... Values>
int FormatResourceTemplate(WCHAR* destination, int capacity, int id, const WCHAR* tags,
                           Values... values) {
  return FormatModuleTemplate(GetResourceInstance(), destination, capacity, id, tags,
                              values...);
}

// The result texts of one module: slots 0-29 for lines and rows, 30-59 for
// sentences. Every slot points at a text (empty when the module lacks it).
struct ResultTextTable {
  win::HMODULE module;
  const WCHAR* texts[60];
};

ResultTextTable* LoadResultTexts(win::HMODULE module);
void FreeResultTextTable(ResultTextTable* table);
// The shared table, loaded from the resource instance.
ResultTextTable* InitResultTexts();
void FreeResultTexts();

// The reporting module's 160 texts (slots 0-79 lines and rows, 80-159 the
// sentences of the same meaning); slot 0 (80) is the module token. A null
// slot reads as the empty text.
struct ActionTextBlock {
  const WCHAR* slots[160];
};
const ActionTextBlock* EmptyActionTexts();

// The texts of a checked ModuleInfoBlock (common/string_blocks.h) as an
// ActionTextBlock; a null block gives the empty texts.
struct ModuleInfoBlock;
void ActionTextsFromModuleInfo(const ModuleInfoBlock* info, ActionTextBlock* texts);

struct ResultTextBuffer {
  WCHAR* text;  // null: not wanted
  std::uint32_t capacity;
};
struct ResultTextOut {
  ResultTextBuffer object_type;
  ResultTextBuffer object;
  ResultTextBuffer infection;  // infection or status
  ResultTextBuffer action;
  ResultTextBuffer error;
};

// Formats item `index` of `items` (`count` of them; parent links outside the
// array end the chain) with the shared table. A ResultStatus, or 0 when no
// table is loaded or the index is out of range.
int FormatResultItem(int index, const ResultItem* items, int count, const ActionTextBlock* block,
                     std::uint32_t form, ResultTextOut* out);
int ScanRecordFormat(const ResultTextTable* table, int index, const ResultItem* items, int count,
                     const ActionTextBlock* block, std::uint32_t form, ResultTextOut* out);

// Threat text and (with kFlagAdvice) cleaning advice of an infection value,
// with the shared table; 0 when no table is loaded, else 1.
int FormatInfection(std::uint32_t form, const WCHAR* infection, const WCHAR* token,
                    WCHAR* threat, int threat_capacity, WCHAR* advice, int advice_capacity);
int ScanInfectionFormat(const ResultTextTable* table, std::uint32_t form, const WCHAR* infection,
                        const WCHAR* token, WCHAR* threat, int threat_capacity, WCHAR* advice,
                        int advice_capacity);

// String id of the object sentence (sub-kind 0 other, 1 infected, 2 error);
// 0 for an unknown form or no class, -2 for the empty text.
int GetObjectTemplateId(std::uint32_t form, int sub_kind, int object_class);

// The name shown and the class of an object record, and the object sentence
// of that class for the form and sub-kind (0 when none).
int DescribeObjectName(const ResultTextTable* table, std::uint32_t form, int sub_kind,
                       const WCHAR* object, WCHAR* destination, int capacity, int* template_id);

// Container text of an object (its ARCH_TYPE, with `packer` the first one of
// kind "#rtp"); 0 when there is none.
int DescribeContainerType(const ResultTextTable* table, const WCHAR* object, bool packer,
                          WCHAR* destination, int capacity);

// Object text (with its chain of containers) and object-type text of an
// item; returns the item's object class.
int BuildObjectPath(const ResultTextTable* table, int index, const ResultItem* items, int count,
                    int sub_kind, WCHAR* object, int object_capacity, WCHAR* object_type,
                    int type_capacity, std::uint32_t form, int* template_id);

}  // namespace orvex
