// The mailbox scan: a logon to the user's default mail profile through the
// mail library bound at run time (MAPI32.DLL), its message stores offered as
// targets, and the attachments of every message of a chosen store scanned
// folder by folder, each through its data stream, which a cleaning writes
// back. The working folder is restored around every call into the library.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi.h"
#include "platform/wintypes.h"
#include "scanner/app/scan_profile.h"

namespace orvex {

struct ScanSession;

// The last status of the logon (0 or a success code when logged on); 1 when
// the library or one of its nine entry points is missing.
win::HRESULT MapiStart();
// Logs off and unloads the library.
void MapiStop();
int IsMapiLoggedOn();
int MapiStoreCount();
// The store's name in the system code page (empty without one); *is_default
// from the row's default flag (0 without one).
std::string MapiStoreName(int index, int* is_default);

// Scans the store `index` of the store list, named by its name; writable
// when the session cleans.
void ScanMailStores(ScanSession* session, int index);
void ScanMessageStore(ScanSession* session, const win::WCHAR* store_path, const win::SBinary& entry, bool writable);
void ScanMailFolderTree(ScanSession* session, win::IMAPIFolder* folder, const std::u16string& path,
                        std::uint64_t start, std::uint64_t range, bool writable);
void ScanFolderMessages(ScanSession* session, win::IMAPIFolder* folder, const std::u16string& path,
                        std::uint64_t start, std::uint64_t range, bool writable);
void ScanMessageAttachments(ScanSession* session, win::IMessage* message, const std::u16string& message_name,
                            bool writable, std::uint64_t start, std::uint64_t range);

// Start-up: the stores become the first targets (flags kTargetMailStore,
// not selected), from the last to the first, unless a mail-store target of
// the same name (ignoring case) is there already or the list is full.
void AddMailStoreTargets(ScanProfileRecord* record);
// The stores to scan, as the targets page lists them: every store, checked
// when it is the default and no automatic start was asked for, then the
// check of each mail-store target of the same name; the checked indexes.
std::vector<int> CollectMailStores(const ScanProfileRecord& record, bool autostart);

}  // namespace orvex
