// orvexsetup <action> [plug-in...]: the set-up program's host. Writes the
// setup document (the installation folder, the install log, the start-menu
// group), hands it to each plug-in's exeProc with the action and exits
// with the first result that is not 0. Without plug-ins every svc_*.so
// beside the program is called. The document stays in the installation
// folder as "setup.xml", so that what one action gathers the next reads.
// An install also records what the update module compares against: the
// product language and the installed engine's build.
//
// orvexsetup wizard [--level N] [--server] [--no-ws2]: the set-up wizard
// with the pages the ui_*.so beside the program lend; Finish installs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/setup/setup_host.h"
#include "outside/setup/setup_wizard.h"
#include "plugins/framework/plugin_interface.h"
#include "platform/text.h"
#include "platform/ui/afx.h"

namespace {

using orvex::DWORD;

// The wizard closed without Finish.
constexpr int kCancelled = 4;

struct ActionName {
  const char* name;
  DWORD action;
};
constexpr ActionName kActions[] = {
    {"migrate", orvex::SETUP_MIGRATE}, {"none", orvex::SETUP_NONE},
    {"gather", orvex::SETUP_GATHER},   {"install", orvex::SETUP_INSTALL},
    {"cleanup", orvex::SETUP_CLEANUP}, {"rollback", orvex::SETUP_ROLLBACK},
    {"uninstall", orvex::SETUP_UNINSTALL}};

bool ParseAction(const char* text, DWORD* action) {
  for (const auto& known : kActions)
    if (std::strcmp(text, known.name) == 0) return *action = known.action, true;
  if (text[0] >= '0' && text[0] <= '6' && text[1] == 0) return *action = text[0] - '0', true;
  return false;
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvexsetup <action> [plug-in...]\n"
               "       orvexsetup wizard [--level N] [--server] [--no-ws2]\n"
               "  action: migrate, none, gather, install, cleanup, rollback, uninstall or 0-6\n");
  return orvex::setup::kUsage;
}

int Install(const std::u16string& install, const std::u16string& document,
            const std::vector<std::u16string>& plugins) {
  int exit_code = 0;
  if (!orvex::setup::SeedInstalledBuilds(install)) {
    std::fprintf(stderr, "orvexsetup: the installed builds cannot be recorded\n");
    exit_code = orvex::setup::kUsage;
  }
  const int result = orvex::setup::RunPlugins(orvex::SETUP_INSTALL, document, plugins);
  return exit_code ? exit_code : result;
}

}  // namespace

int main(int argc, char** argv) {
  namespace setup = orvex::setup;
  DWORD action = 0;
  const bool wizard = argc >= 2 && std::strcmp(argv[1], "wizard") == 0;
  setup::WizardOptions options;
  if (argc < 2 || (wizard ? !setup::ParseWizardOptions(argc, argv, 2, &options) : !ParseAction(argv[1], &action)))
    return Usage();
  std::u16string install = setup::InstallFolder();
  std::u16string document = install + u"setup.xml";
  if (!setup::PrepareDocument(document, install) || (wizard && !setup::WriteWizardFacts(document, options))) {
    std::fprintf(stderr, "orvexsetup: the setup document %s cannot be written\n",
                 win::Utf8FromWide(document).c_str());
    return setup::kUsage;
  }
  if (wizard) {
    afx::EnsureUiApplication();
    std::intptr_t result;
    {
      setup::CSetupWizard sheet(document, setup::ProgramPlugins(u"ui_*.so"));
      result = sheet.DoModal();
    }
    if (result != afx::ID_WIZFINISH) return kCancelled;
    return Install(install, document, setup::ProgramPlugins(u"svc_*.so"));
  }
  std::vector<std::u16string> plugins;
  for (int i = 2; i < argc; ++i) plugins.push_back(setup::WindowsPath(argv[i]));
  if (argc == 2) plugins = setup::ProgramPlugins(u"svc_*.so");
  if (action == orvex::SETUP_INSTALL) return Install(install, document, plugins);
  return setup::RunPlugins(action, document, plugins);
}
