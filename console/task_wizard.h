// The task wizard: makes or edits one scheduled-task record in memory (the
// task type, its name, its trigger, what a missed run does and, through the
// module's plug-in, its special parameters). Nothing is written to the
// registry here; the caller saves the record when the wizard finished.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/kernel_link.h"
#include "common/scheduler_task.h"
#include "console/task_types.h"
#include "console/win_names.h"
#include "platform/ui/afx.h"

namespace orvex::console {

class CMainWnd;

// The texts and flags the kernel service gives for a record.
using TaskDisplayFunction = std::function<void(const SchedulerTask&, TaskDisplay*)>;
// Has the task's module edit the record's Params; `user` is the caller's.
using TaskParamsFunction = std::function<void(SchedulerTask*, std::uintptr_t user)>;

// What every page of one run sees.
struct TaskWizardState {
  SchedulerTask* task = nullptr;
  const TaskTypeEntry* types = nullptr;
  int count = 0;
  TaskDisplayFunction display;
  TaskParamsFunction edit_params;
  std::uintptr_t user = 0;
  DWORD summary_flags = 0;  // from the summary page's last ask
  bool show_params = false; // box 5075 when the summary was left
};

class CSchedWizardPage : public afx::CPropertyPage {
 public:
  CSchedWizardPage(UINT template_id, TaskWizardState* state) : CPropertyPage(template_id), state_(state) {}
  BOOL OnSetActive() override;
  // The controls from the record, the first time the page is shown.
  virtual void InitControls() {}
  // The wizard buttons while the page is shown.
  virtual DWORD Buttons() const { return afx::PSWIZB_BACK | afx::PSWIZB_NEXT; }

 protected:
  SchedulerTask& task() const { return *state_->task; }
  // The buttons again, after a change on the page.
  void UpdateButtons() const;
  // An error box over the page; caption 0 for none.
  void Refuse(int text_id, int caption_id) const;
  // The spin's position when its edit holds a number from 1 to 720, else 0.
  int Hours(int edit_id) const;

  TaskWizardState* state_;
  bool initialised_ = false;
};

class CSchedTaskPage : public CSchedWizardPage {
 public:
  explicit CSchedTaskPage(TaskWizardState* state) : CSchedWizardPage(5208, state) {}
  void InitControls() override;
  DWORD Buttons() const override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT OnWizardNext() override;
};

class CSchedNamePage : public CSchedWizardPage {
 public:
  explicit CSchedNamePage(TaskWizardState* state) : CSchedWizardPage(5200, state) {}
  void InitControls() override;
  DWORD Buttons() const override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT OnWizardNext() override;

 private:
  std::uint32_t start_kind_ = 0;
};

class CSchedOncePage : public CSchedWizardPage {
 public:
  explicit CSchedOncePage(TaskWizardState* state) : CSchedWizardPage(5206, state) {}
  void InitControls() override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override { return 5200; }
};

class CSchedRepeatPage : public CSchedWizardPage {
 public:
  explicit CSchedRepeatPage(TaskWizardState* state) : CSchedWizardPage(5201, state) {}
  void InitControls() override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override { return 5200; }
};

class CSchedDailyPage : public CSchedWizardPage {
 public:
  explicit CSchedDailyPage(TaskWizardState* state) : CSchedWizardPage(5202, state) {}
  void InitControls() override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override { return 5200; }
};

class CSchedWeeklyPage : public CSchedWizardPage {
 public:
  explicit CSchedWeeklyPage(TaskWizardState* state) : CSchedWizardPage(5203, state) {}
  void InitControls() override;
  DWORD Buttons() const override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override { return 5200; }
};

class CSchedEventPage : public CSchedWizardPage {
 public:
  explicit CSchedEventPage(TaskWizardState* state) : CSchedWizardPage(5204, state) {}
  void InitControls() override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override { return 5200; }

 private:
  void EnableInterval();
};

class CSchedMissedPage : public CSchedWizardPage {
 public:
  explicit CSchedMissedPage(TaskWizardState* state) : CSchedWizardPage(5205, state) {}
  void InitControls() override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override;

 private:
  void EnableHours();
};

class CSchedSummaryPage : public CSchedWizardPage {
 public:
  explicit CSchedSummaryPage(TaskWizardState* state) : CSchedWizardPage(5207, state) {}
  BOOL OnSetActive() override;
  DWORD Buttons() const override { return afx::PSWIZB_BACK | afx::PSWIZB_FINISH; }
  BOOL OnWizardFinish() override;
};

// 1 when the wizard finished and the task is complete, else 0.
int ShowTaskWizard(SchedulerTask* task, afx::CWnd* parent, const TaskTypeEntry* types, int count,
                   const TaskDisplayFunction& display, const TaskParamsFunction& edit_params, std::uintptr_t user);
// The wizard over every module's task types, with the kernel service's
// texts and the module's parameter edit.
int RunTaskWizard(CMainWnd& parent, SchedulerTask* task);

}  // namespace orvex::console
