// Property values as the mail API hands them out (one block per value
// array, freed with MAPIFreeBuffer), the reference count every object
// shares, and a table whose rows are made when they are asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mapi.h"

namespace orvex::mapi {

using win::HRESULT;
using win::ULONG;

// One property of an object: a number, a flag or a time (100 ns since
// 1601) in `number`, an 8-bit text or bytes in `bytes`; the tag's type says
// which.
struct Prop {
  Prop() = default;
  Prop(ULONG t, win::LONG n) : tag(t), number(n) {}
  Prop(ULONG t, bool b) : tag(t), number(b ? 1 : 0) {}
  Prop(ULONG t, std::uint64_t time) : tag(t), number(static_cast<std::int64_t>(time)) {}
  Prop(ULONG t, std::string b) : tag(t), bytes(std::move(b)) {}
  Prop(ULONG t, const char* text) : tag(t), bytes(text) {}

  ULONG tag = 0;
  std::int64_t number = 0;
  std::string bytes;
};
using PropList = std::vector<Prop>;

const Prop* FindProp(const PropList& props, ULONG tag);
// Sets or adds.
void PutProp(PropList* props, Prop prop);

// The values of `tags` (all of `props` without tags) as one block; a tag
// the object lacks becomes PT_ERROR / MAPI_E_NOT_FOUND. Null without memory.
win::SPropValue* MakePropBlock(const PropList& props, const win::SPropTagArray* tags, ULONG* count);
// A copy of one value (as HrGetOneProp gives it), one block.
win::SPropValue* CopyPropValue(const win::SPropValue& value);
// The value as a Prop; false for types this store does not keep.
bool PropFromValue(const win::SPropValue& value, Prop* prop);

// A reference count for an interface I.
template <class I>
class Counted : public I {
 public:
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~Counted() override = default;

 private:
  std::atomic<ULONG> references_{1};
};

// A table of `count` rows; `row` makes one when it is read.
class RowTable final : public Counted<win::IMAPITable> {
 public:
  RowTable(std::size_t count, std::vector<ULONG> columns, std::function<PropList(std::size_t)> row);
  HRESULT GetRowCount(ULONG flags, ULONG* count) override;
  HRESULT SetColumns(const win::SPropTagArray* columns, ULONG flags) override;
  HRESULT SeekRow(win::BOOKMARK origin, win::LONG row_count, win::LONG* rows_sought) override;
  HRESULT QueryRows(win::LONG row_count, ULONG flags, win::SRowSet** rows) override;

 private:
  std::size_t count_;
  std::size_t cursor_ = 0;
  std::vector<ULONG> columns_;
  std::function<PropList(std::size_t)> row_;
};

// Entry ids: four flag bytes, then the kind of object and two numbers that
// only the store that gave them can resolve.
struct EntryKey {
  ULONG type = 0;  // MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE
  ULONG first = 0;
  ULONG second = 0;
};
std::string MakeEntryId(const EntryKey& key);
bool ReadEntryId(ULONG size, const win::ENTRYID* entry, EntryKey* key);

}  // namespace orvex::mapi
