// The scheduled-tasks panel: one row per task stored below the Scheduler
// key, read again whenever the key's Timestamp changes. The display texts
// come from the kernel service, so that the panel shows what the service
// will run; every change is followed by request 12.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/scheduler_task.h"
#include "common/ui/list_controls.h"
#include "console/panels.h"
#include "console/task_types.h"

namespace orvex::console {

class KernelLink;

// A subkey name that names a task: decimal digits only, nonzero, within 32
// bits; 0 otherwise.
std::uint32_t TaskNumberFromName(const char16_t* name);

struct SchedulerRow {
  std::uint32_t id = 0;
  bool enabled = false;
  std::u16string texts[6];  // name, task, module, schedule, parameters, last run
};

// What the panel shows, without its window: the rows, the Timestamp seen at
// the last reload and the two flags.
struct SchedulerModel {
  std::vector<SchedulerRow> rows;
  std::uint32_t seen_timestamp = 0;
  bool reload = false;   // set after the settings sheet changed ShowSystemTasks
  bool filling = false;  // check-box changes while set come from filling
};

// Reads every task below the Scheduler key into rows, asking `display` for
// the texts of each. A subkey whose name is too long or not a task number,
// or that does not open, is passed over and the walk goes on.
std::vector<SchedulerRow> ReadSchedulerRows(const std::function<void(const SchedulerTask&, TaskDisplay*)>& display,
                                            bool show_system);

class CSchedulerPanel : public CPanelBase {
 public:
  CSchedulerPanel();
  ~CSchedulerPanel() override;

  BOOL OnInitDialog() override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  BOOL OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // With a nonzero parameter: reloads when the tasks changed or the reload
  // flag is set.
  void OnRefresh(win::WPARAM on_show) override;
  void Reload();
  // Saves a new task (a copy of `task`, or the defaults); unless
  // `skip_wizard`, the task wizard runs first. 1 when a task was saved.
  int AddScheduledTask(const SchedulerTask* task, int skip_wizard);
  void EditSelected();
  void DeleteSelected();
  void RunSelected();
  void ShowDetails();

  // The task wizard: 1 when the user finished it with the task complete.
  using TaskWizard = std::function<int(SchedulerTask* task)>;
  void set_wizard(TaskWizard wizard) { wizard_ = std::move(wizard); }
  // The link requests use: the main window's unless one is given.
  void set_link(KernelLink* link) { link_ = link; }
  void SetReloadFlag() { model_.reload = true; }
  CColorListCtrl& list() { return list_; }
  const SchedulerModel& model() const { return model_; }

 private:
  KernelLink* Link();
  void Display(const SchedulerTask& task, TaskDisplay* display);
  // Request 12, and the main window's status when there is one.
  void TasksChanged();
  // The task of the first selected row, loaded again; 0 without one.
  std::uint32_t SelectedTask(SchedulerTask* task, bool with_params);
  int SaveTask(SchedulerTask* task);
  bool CheckChanging(const win::NMLISTVIEW& change);
  void CheckChanged(const win::NMLISTVIEW& change);
  void ContextMenu(win::LPARAM point);

  CColorListCtrl list_;
  SchedulerModel model_;
  TaskWizard wizard_;
  KernelLink* link_ = nullptr;
};

}  // namespace orvex::console
