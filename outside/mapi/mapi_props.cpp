/*
 * Turns property lists into the blocks callers receive and back again, and builds tables and entry
 * ids on top of them. MakePropBlock sizes one block for the values and their bytes, then FillValue
 * writes each value and moves a shared pointer through the byte area. RowTable::QueryRows asks its
 * callback for one property list per row and has MakePropBlock pick the current columns. The
 * cursor stays between 0 and the row count, because SeekRow clamps it and QueryRows limits what it
 * reads.
 */
#include "outside/mapi/mapi_props.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace orvex::mapi {
namespace {

bool HoldsBytes(ULONG tag) {
  const ULONG type = win::PROP_TYPE(tag);
  return type == win::PT_STRING8 || type == win::PT_BINARY;
}

// Must agree with how far FillValue moves its heap pointer, terminator included; a smaller number
// here would let the copies run past the block. The text "abc" takes 4 bytes.
std::size_t ExtraBytes(const Prop& prop) { return HoldsBytes(prop.tag) ? prop.bytes.size() + 1 : 0; }

void FillValue(const Prop& prop, win::SPropValue* out, char** heap) {
  out->ulPropTag = prop.tag;
  out->dwAlignPad = 0;
  std::memset(&out->Value, 0, sizeof out->Value);
  switch (win::PROP_TYPE(prop.tag)) {
    case win::PT_LONG: out->Value.l = static_cast<win::LONG>(prop.number); break;
    case win::PT_BOOLEAN: out->Value.b = prop.number != 0 ? 1 : 0; break;
    case win::PT_SYSTIME: {
      const auto t = static_cast<std::uint64_t>(prop.number);
      out->Value.ft.dwLowDateTime = static_cast<win::DWORD>(t);
      out->Value.ft.dwHighDateTime = static_cast<win::DWORD>(t >> 32);
      break;
    }
    case win::PT_STRING8:
    case win::PT_BINARY:
      std::memcpy(*heap, prop.bytes.data(), prop.bytes.size());
      (*heap)[prop.bytes.size()] = 0;
      if (win::PROP_TYPE(prop.tag) == win::PT_BINARY) {
        // The size leaves out the zero that follows the bytes.
        out->Value.bin.cb = static_cast<ULONG>(prop.bytes.size());
        out->Value.bin.lpb = reinterpret_cast<win::BYTE*>(*heap);
      } else {
        out->Value.lpszA = *heap;
      }
      *heap += prop.bytes.size() + 1;
      break;
    default: out->Value.li = prop.number; break;
  }
}

}  // namespace

// Compares the whole tag, type included, so the same property asked for with another type is not
// found. The pointer is good until the list changes.
const Prop* FindProp(const PropList& props, ULONG tag) {
  for (const Prop& p : props)
    if (p.tag == tag) return &p;
  return nullptr;
}

void PutProp(PropList* props, Prop prop) {
  for (Prop& p : *props) {
    if (p.tag == prop.tag) {
      p = std::move(prop);
      return;
    }
  }
  props->push_back(std::move(prop));
}

win::SPropValue* MakePropBlock(const PropList& props, const win::SPropTagArray* tags, ULONG* count) {
  std::vector<const Prop*> chosen;
  std::vector<ULONG> wanted;
  if (tags) {
    for (ULONG i = 0; i < tags->cValues; ++i) {
      wanted.push_back(tags->aulPropTag[i]);
      chosen.push_back(FindProp(props, tags->aulPropTag[i]));
    }
  } else {
    for (const Prop& p : props) {
      wanted.push_back(p.tag);
      chosen.push_back(&p);
    }
  }
  // Room for one value even when none is chosen, so that an empty result is a block with a count
  // of 0 and null means a failed allocation.
  std::size_t bytes = sizeof(win::SPropValue) * (chosen.empty() ? 1 : chosen.size());
  for (const Prop* p : chosen)
    if (p) bytes += ExtraBytes(*p);
  auto* block = static_cast<win::SPropValue*>(std::calloc(1, bytes));
  if (!block) return nullptr;
  char* heap = reinterpret_cast<char*>(block + (chosen.empty() ? 1 : chosen.size()));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i]) {
      FillValue(*chosen[i], &block[i], &heap);
    } else {
      // Keeps the property's id and replaces just its type, so the caller can still tell which
      // wanted tag the slot belongs to.
      block[i].ulPropTag = win::CHANGE_PROP_TYPE(wanted[i], win::PT_ERROR);
      block[i].Value.err = win::MAPI_E_NOT_FOUND;
    }
  }
  if (count) *count = static_cast<ULONG>(chosen.size());
  return block;
}

// A null text or byte pointer becomes an empty value, whatever cb says. A time is put together
// from its halves: high 1 and low 5 give 4294967301.
bool PropFromValue(const win::SPropValue& value, Prop* prop) {
  const ULONG tag = value.ulPropTag;
  switch (win::PROP_TYPE(tag)) {
    case win::PT_LONG: *prop = Prop(tag, value.Value.l); return true;
    case win::PT_BOOLEAN: *prop = Prop(tag, value.Value.b != 0); return true;
    case win::PT_SYSTIME:
      *prop = Prop(tag, (static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) |
                            value.Value.ft.dwLowDateTime);
      return true;
    case win::PT_STRING8: *prop = Prop(tag, std::string(value.Value.lpszA ? value.Value.lpszA : "")); return true;
    case win::PT_BINARY:
      *prop = Prop(tag, std::string(reinterpret_cast<const char*>(value.Value.bin.lpb),
                                    value.Value.bin.lpb ? value.Value.bin.cb : 0));
      return true;
    default: return false;
  }
}

win::SPropValue* CopyPropValue(const win::SPropValue& value) {
  Prop prop;
  if (!PropFromValue(value, &prop)) {
    auto* block = static_cast<win::SPropValue*>(std::calloc(1, sizeof(win::SPropValue)));
    if (block) *block = value;
    return block;
  }
  // Going through a Prop puts the text or bytes into the same block as the value, so one
  // MAPIFreeBuffer releases the copy.
  return MakePropBlock(PropList{prop}, nullptr, nullptr);
}

RowTable::RowTable(std::size_t count, std::vector<ULONG> columns, std::function<PropList(std::size_t)> row)
    : count_(count), columns_(std::move(columns)), row_(std::move(row)) {}

HRESULT RowTable::GetRowCount(ULONG, ULONG* count) {
  if (!count) return win::MAPI_E_INVALID_PARAMETER;
  *count = static_cast<ULONG>(count_);
  return win::S_OK;
}

HRESULT RowTable::SetColumns(const win::SPropTagArray* columns, ULONG) {
  if (!columns) return win::MAPI_E_INVALID_PARAMETER;
  columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
  return win::S_OK;
}

HRESULT RowTable::SeekRow(win::BOOKMARK origin, win::LONG row_count, win::LONG* rows_sought) {
  long long base;
  switch (origin) {
    case win::BOOKMARK_BEGINNING: base = 0; break;
    case win::BOOKMARK_CURRENT: base = static_cast<long long>(cursor_); break;
    case win::BOOKMARK_END: base = static_cast<long long>(count_); break;
    default: return win::MAPI_E_INVALID_PARAMETER;
  }
  // Worked out in a wider type so that the sum cannot overflow before it is clamped. In a table of
  // 10 rows with the cursor at 8, a move of 5 ends at 10 and reports 2 rows sought.
  long long target = base + row_count;
  if (target < 0) target = 0;
  if (target > static_cast<long long>(count_)) target = static_cast<long long>(count_);
  if (rows_sought) *rows_sought = static_cast<win::LONG>(target - base);
  cursor_ = static_cast<std::size_t>(target);
  return win::S_OK;
}

HRESULT RowTable::QueryRows(win::LONG row_count, ULONG, win::SRowSet** rows) {
  if (!rows || row_count < 0) return win::MAPI_E_INVALID_PARAMETER;
  *rows = nullptr;
  // At the end of the table n is 0, and the caller gets an empty set with S_OK, not an error.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(row_count), count_ - cursor_);
  const std::size_t bytes = offsetof(win::SRowSet, aRow) + sizeof(win::SRow) * (n ? n : 1);
  auto* set = static_cast<win::SRowSet*>(std::calloc(1, bytes));
  if (!set) return win::MAPI_E_NOT_ENOUGH_MEMORY;
  std::vector<ULONG> tags = columns_;
  std::vector<ULONG> header(tags.size() + 1);
  // Lays out the columns as SPropTagArray has them, the count followed by the tags, so that
  // MakePropBlock can take them like a caller's own array.
  header[0] = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), header.begin() + 1);
  const auto* columns = reinterpret_cast<const win::SPropTagArray*>(header.data());
  for (std::size_t i = 0; i < n; ++i) {
    const PropList props = row_(cursor_ + i);
    win::SRow& row = set->aRow[i];
    row.lpProps = MakePropBlock(props, columns, &row.cValues);
    if (!row.lpProps) {
      // Just the rows before i have blocks to free. The cursor has not moved yet, so a later call
      // can read the same rows again.
      for (std::size_t k = 0; k < i; ++k) std::free(set->aRow[k].lpProps);
      std::free(set);
      return win::MAPI_E_NOT_ENOUGH_MEMORY;
    }
    set->cRows = static_cast<ULONG>(i + 1);
  }
  cursor_ += n;
  *rows = set;
  return win::S_OK;
}

std::string MakeEntryId(const EntryKey& key) {
  std::string id(16, '\0');  // the four flag bytes stay 0
  // Low byte first on any machine: a first of 258 is stored as 2, 1, 0, 0 from byte 8 on.
  // ReadEntryId relies on the same order.
  for (int i = 0; i < 4; ++i) {
    id[4 + i] = static_cast<char>(key.type >> (8 * i));
    id[8 + i] = static_cast<char>(key.first >> (8 * i));
    id[12 + i] = static_cast<char>(key.second >> (8 * i));
  }
  return id;
}

bool ReadEntryId(ULONG size, const win::ENTRYID* entry, EntryKey* key) {
  if (!entry || size != 16) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(entry);
  auto word = [&](int at) {
    return static_cast<ULONG>(b[at]) | static_cast<ULONG>(b[at + 1]) << 8 | static_cast<ULONG>(b[at + 2]) << 16 |
           static_cast<ULONG>(b[at + 3]) << 24;
  };
  if (word(0) != 0) return false;
  key->type = word(4);
  key->first = word(8);
  key->second = word(12);
  return true;
}

}  // namespace orvex::mapi
