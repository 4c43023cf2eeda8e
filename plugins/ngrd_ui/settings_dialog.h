// The internet monitor's settings dialog: a child property sheet with the
// POP3, HTTP and miscellaneous pages, read from the settings when it opens
// and written on OK.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ui/ui_module.h"
#include "platform/ui/afx.h"
#include "plugins/ngrd_ui/ngrd_settings.h"

namespace orvex::ngrd {

// Dialog and control ids.
constexpr int IDD_NGRD_SETTINGS = 10502;
constexpr int IDD_CFG_POP3 = 10503;
constexpr int IDD_CFG_HTTP = 10506;
constexpr int IDD_CFG_ADV = 10505;
constexpr int IDC_DEFAULTS = 6004;
constexpr int IDC_PAGE_FRAME = 1065;
constexpr int IDC_POP3_ENABLE = 1025;
constexpr int IDC_POP3_PORTS = 6001;
constexpr int IDC_POP3_INFO_GROUP = 1004;
constexpr int IDC_POP3_WRITE_NONE = 1003;
constexpr int IDC_POP3_WRITE_INFECTED = 1005;
constexpr int IDC_POP3_WRITE_ALL = 1006;
constexpr int IDC_POP3_SUBJECT_CHECK = 1017;
constexpr int IDC_POP3_SUBJECT = 1018;
constexpr int IDC_POP3_SUBJECT_NOTE = 1007;
constexpr int IDC_POP3_COMPAT = 1015;
constexpr int IDC_HTTP_ENABLE = 1026;
constexpr int IDC_HTTP_PORTS = 6002;
constexpr int IDC_HTTP_AUTODETECT = 1027;
constexpr int IDC_HTTP_ALERT = 1003;
constexpr int IDC_HTTP_BLOCK = 1005;
constexpr int IDC_HTTP_CLIENTS = 1038;
constexpr int IDC_HTTP_SERVERS = 1039;
constexpr int IDC_HTTP_PASSIVE = 1056;
constexpr int IDC_HTTP_SIZE = 1057;
constexpr int IDC_HTTP_SIZE_SPIN = 1058;
constexpr int IDC_HTTP_TIMEOUT = 1059;
constexpr int IDC_HTTP_SECONDS = 1060;
constexpr int IDC_HTTP_SECONDS_SPIN = 1061;
constexpr int IDC_ADV_LOG = 1020;
constexpr int IDC_ADV_REPAIR_AUTO = 1010;
constexpr int IDC_ADV_REPAIR = 1011;
constexpr int IDC_ADV_EXCLUDED = 1021;
constexpr int IDC_ADV_PROGRESS = 1028;
constexpr int IDC_ADV_ALPHA_LABEL = 1052;
constexpr int IDC_ADV_ALPHA = 1053;
constexpr int IDC_ADV_ALPHA_LOW = 1054;
constexpr int IDC_ADV_ALPHA_HIGH = 1055;
constexpr int IDC_ADV_SCANNER = 6003;
constexpr int IDC_ADV_SITES = 1063;

// A string of the plug-in's resources.
std::u16string NgrdString(int id);
// A message box of string ids over `owner`.
int NgrdMessageBox(win::HWND owner, int text_id, int caption_id, win::UINT type);
int NgrdMessageBox(win::HWND owner, const std::u16string& text, int caption_id, win::UINT type);

// The plug-in's dialogs: F1 alone sends the help command to the control
// centre's main window.
class CNgrdDialog : public afx::CDialog {
 public:
  using afx::CDialog::CDialog;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;
};

class CCfgPop3 : public afx::CPropertyPage {
 public:
  CCfgPop3();
  void Load(const NgrdSettings& settings);
  void Save(NgrdSettings* settings);
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  // The enabling rules, from the boxes as they are checked now.
  void ApplyEnabling();

  std::u16string m_ports;
  std::uint16_t ports_[kPortSlots] = {};
  std::u16string m_subject;
  int m_enable = 0, m_modify_subject = 0, m_write_type = 0, m_write = 0, m_wouldblock_fix = 0;
};

class CCfgHttp : public afx::CPropertyPage {
 public:
  CCfgHttp();
  void Load(const NgrdSettings& settings);
  void Save(NgrdSettings* settings);
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  void ApplyEnabling();

  std::u16string m_ports;
  std::uint16_t ports_[kPortSlots] = {};
  int m_autodetect = 0, m_enable = 0, m_action = 0, m_passive = 0, m_timeout_enabled = 0;
  std::u16string m_size, m_seconds;
  std::string active_text_;      // narrow, at most 4095 bytes
  std::u16string passive_text_;  // at most 4095 characters
};

class CCfgAdv : public afx::CPropertyPage {
 public:
  CCfgAdv();
  void Load(const NgrdSettings& settings);
  void Save(NgrdSettings* settings);
  void SetModule(CUiModule* module) { module_ = module; }
  win::BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  void Repair();

  int m_auto_repair = 0, m_log_attacks = 0, m_show_progress = 0, m_block_suspicious = 0;
  int m_alpha = 0;
  std::u16string exclude_text_;  // at most 16383 characters

 private:
  void ApplyLayering();
  CUiModule* module_ = nullptr;
  bool layered_ = false;
};

class CNgrdSettingsDlg : public CNgrdDialog {
 public:
  explicit CNgrdSettingsDlg(CUiModule* module, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnDefaults();

  CCfgPop3 pop3_;
  CCfgHttp http_;
  CCfgAdv adv_;
  afx::CPropertySheet sheet_;

 private:
  void LoadPages(const NgrdSettings& settings);
  CUiModule* module_;
};

// The dialog over the module's panel window.
std::intptr_t RunNgrdSettingsDialog(CUiModule* module);

// Digits of the text, others dropped, as a decimal number (saturated).
std::uint32_t DigitsValue(const std::u16string& text);

}  // namespace orvex::ngrd
