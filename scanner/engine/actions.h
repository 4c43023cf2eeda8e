// Actions on infected objects: cleaning through the engine, quarantine,
// rename, delete and the engine's own methods, in the configured order,
// with the fall-back to the next restart for locked files.
#pragma once

#include <cstdint>

#include "scanner/engine/file_actions.h"
#include "scanner/engine/object_record.h"

namespace orvex {

// UI callback kinds of the actions. Ask (1 root, 2 entry) returns the chosen
// action word; the question (3) reads its sub-kind from the record's report
// type (1 retry or accept, 2 acknowledge) and answers 1 accept, 2 try again;
// the engine method (5) answers a file-action result in the low 16 bits with
// the kEngineMethod* flags above; the new name (7) is written into the
// buffer whose guest address is in the record's report value (kActionNameChars
// characters); 8 tells that a restart is needed.
constexpr std::uint32_t kUiAskRoot = 1;
constexpr std::uint32_t kUiAskEntry = 2;
constexpr std::uint32_t kUiQuestion = 3;
constexpr std::uint32_t kUiEngineMethod = 5;
constexpr std::uint32_t kUiNewName = 7;
constexpr std::uint32_t kUiRestartNeeded = 8;

constexpr std::uint32_t kEngineMethodAskRetry = 0x10000;
constexpr std::uint32_t kEngineMethodCountActed = 0x20000;
constexpr std::uint32_t kEngineMethodReport = 0x40000;
constexpr std::uint32_t kEngineMethodDone = 0x80000;

// Session counters the actions keep (ScanSession::counters).
constexpr int kCounterActedOn = 2;
constexpr int kCounterNotActedOn = 3;
// ObjectRecord::counted bit: counted by the actions.
constexpr std::uint32_t kCountedByActions = 0x4;

// Session outcome flags set here.
constexpr std::uint32_t kOutcomeRestartCompletes = 0x1;
constexpr std::uint32_t kOutcomeRemovedByCleaning = 0x2;
constexpr std::uint32_t kOutcomeSchedulingFailed = 0x10;

// Object state of the actions: a container entered with infected entries,
// questions no longer asked, and a quarantine copy that was asked for and
// could not be made (the object's file is then never deleted).
constexpr std::uint32_t kStateContainerNotCleaned = 0x800;
constexpr std::uint32_t kStateNoMoreQuestions = 0x10000;
constexpr std::uint32_t kStateQuarantineFailed = 0x20000;
// ObjectRecord::options: the object has been through one round of actions.
constexpr std::uint32_t kObjectActionRound = 0x800;

// The whole action sequence for one object.
void ProcessObjectActions(std::uintptr_t argument, ObjectRecord* object);
// One round: 1 when an action finished the object, 0 when cleaning is still
// wanted or nothing was done.
int RunActions(std::uintptr_t argument, ObjectRecord* object);
// The one action of 0xFFF in the action word; 1 when it is done.
int ExecuteAction(std::uintptr_t argument, ObjectRecord* object);
// The quarantine copy when the action word asks for it (once per object).
void QuarantineStep(ObjectRecord* object, std::uintptr_t argument);

}  // namespace orvex
