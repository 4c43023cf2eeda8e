/*
 * Condenses what a finished scan left behind into one ScanOutcome. ReadOutcome takes readability
 * from the session's flags, the findings from the result list and the root's state, and the
 * success of cleaning from the action letters in the root item's status text. It changes none of
 * them, and the list must still be alive when it is called.
 */
#include "scanner/engine/object_scan.h"

#include <string>
#include <string_view>

namespace orvex {

std::uint32_t LastActionBits(const WCHAR* status) {
  if (!status) return 0;
  std::u16string_view text(status);
  const std::size_t at = text.rfind(u"%ACTION=");
  if (at == std::u16string_view::npos) return 0;
  // The 8 skips "%ACTION=" itself; what follows counts up to the next "%" or the end of the text.
  std::u16string code(text.substr(at + 8));
  const std::size_t end = code.find(u'%');
  if (end != std::u16string::npos) code.resize(end);
  // The first letter says how the action went: 'A' done, others failed.
  if (code.empty() || code[0] != u'A') return 0;
  return ActionBitsFromLetters(code.c_str() + 1);
}

bool IsFinding(const ResultItem& item) {
  return (item.words[kItemFlags] & kItemInfected) != 0 || (item.infection && item.infection[0]);
}

ScanOutcome ReadOutcome(const ScanSession* session, const ObjectRecord* root, const ResultList& list) {
  ScanOutcome outcome;
  outcome.read = (session->outcome_flags & kOutcomeNotReadable) == 0;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (!IsFinding(list.items[i])) continue;
    outcome.found = true;
    if (outcome.first_finding < 0) outcome.first_finding = static_cast<int>(i);
  }
  // The root's state alone can make this a finding; first_finding then stays -1.
  if (root->state & (kStateInfected | kStateContainsInfected)) outcome.found = true;
  outcome.cleanable = (root->state & kStateGradedAdvice) != 0;
  outcome.quarantined = (root->state & kStateQuarantined) != 0;
  // A root without an item (-1), or with an index beyond the list, is not reported as cleaned.
  if (outcome.found && root->result_index >= 0 && static_cast<std::uint32_t>(root->result_index) < list.count) {
    const std::uint32_t done = LastActionBits(list.items[root->result_index].status);
    outcome.cleaned = (done & (kActionClean | kActionDelete | kActionCleanedByDelete)) != 0 &&
                      (done & kActionAtRestart) == 0;
  }
  return outcome;
}

}  // namespace orvex
