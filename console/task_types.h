// The control centre's own task types ('CCPl': running an application and
// the start-up scan) with their parameter editor, the list of every
// module's task types for the task wizard, the parameter edit through a
// module's plug-in and the display texts of a task.
#pragma once

#include "console/win_names.h"
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "common/scheduler_task.h"
#include "common/ui/ui_module.h"

namespace orvex::console {

class CMainWnd;
class KernelLink;

// Task actions of 'CCPl'.
constexpr DWORD kRunApplicationAction = 0;
constexpr DWORD kStartupScanAction = 2;

class CConsoleTaskType : public CUiModule {
 public:
  CConsoleTaskType() : CUiModule(kControlCentreModuleId, u"orvexcon.chm") {}
  ~CConsoleTaskType() override = default;
  // 1 edited and accepted, 0 otherwise.
  DWORD EditTaskParams(DWORD action, XmlDoc* task) override;
};

// 1 when the module has that task type (name and flags filled).
int QueryTaskType(CMainWnd& window, TaskTypeEntry* entry);
// Every module's task types in panel order, 'CCPl' first; the count.
int ListTaskTypes(CMainWnd& window, std::vector<TaskTypeEntry>* list);

struct TaskParamsRequest {
  DWORD module_id;
  DWORD action;
  std::string document;  // the task document's text
};
// 1 when the plug-in edited the parameters (the request's text replaced).
int SendTaskParamsRequest(CMainWnd& window, TaskParamsRequest* request);

struct TaskDisplay {
  std::u16string module_name, task_name, scheduled, not_started, params;
  DWORD flags = 0;
};
// Every output emptied first; left empty on any failure.
void QueryTaskDisplay(KernelLink& link, const SchedulerTask& task, TaskDisplay* display);
void QueryTaskDisplay(CMainWnd& window, const SchedulerTask& task, TaskDisplay* display);
// Request 12, then a forced refresh.
void NotifyTasksChanged(CMainWnd& window);

}  // namespace orvex::console
