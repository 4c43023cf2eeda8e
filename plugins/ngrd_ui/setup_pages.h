// The internet monitor's set-up wizard pages: registering the monitor,
// mail checking, HTTP checking, and the notice shown when the system lacks
// what the monitor needs. They read and write the monitor's part of the
// setup document.
#pragma once

#include <string>

#include "platform/ui/afx_controls.h"
#include "plugins/ngrd_ui/vis_pages.h"

namespace orvex::ngrd {

constexpr int IDD_SETUP_HOOK = 10507;
constexpr int IDD_SETUP_POP3 = 10500;
constexpr int IDD_SETUP_HTTP = 10508;
constexpr int IDD_SETUP_NO_WS2 = 10501;
constexpr int IDC_SETUP_HOOK = 1000;
constexpr int IDC_SETUP_INFO = 1064;
constexpr int IDC_SETUP_ENABLE = 1039;
constexpr int IDC_SETUP_SLIDER = 1013;
constexpr int IDC_SETUP_EXPLANATION = 1016;
constexpr int IDC_SETUP_WRITE_GROUP = 1004;
constexpr int IDC_SETUP_FIRST_CHOICE = 1003;
constexpr int IDC_SETUP_SECOND_CHOICE = 1005;
constexpr int IDC_SETUP_THIRD_CHOICE = 1006;
constexpr int IDC_SETUP_WARNING_ICON = 1009;
constexpr int kIdsServerAdvice = 98;

// Registering the monitor in the system.
class CPP0 : public CVisPP {
 public:
  explicit CPP0(CVisPageGroup* group);
  win::BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  void Reload() override;

  int m_hook = 1;
  std::u16string m_info;
};

// Mail checking, with the compatibility slider that sets `pop3_write` and
// `pop3_wouldblock_fix` as the POP3 compatibility dialog does.
class CPP1 : public CVisPP {
 public:
  CPP1(CVisPageGroup* group, const CPP0* hook_page);
  win::BOOL OnInitDialog() override;
  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  void Reload() override;
  bool Refuses() const override { return !hook_page_->m_hook; }
  void OnDestroy() override { slider_.Detach(); }
  // The choices follow the slider: enabled above position 0.
  void EnableChoices();

  int m_enable = 1;
  int m_write = 1;
  int m_wouldblock_fix = 0;
  int m_write_type = -1;  // none selected
  afx::CSliderCtrl slider_;

 private:
  const CPP0* hook_page_;
};

// HTTP checking and what a threat does.
class CPP3 : public CVisPP {
 public:
  CPP3(CVisPageGroup* group, const CPP0* hook_page);
  void DoDataExchange(afx::CDataExchange* dx) override;
  bool Refuses() const override { return !hook_page_->m_hook; }

  int m_enable = 1;
  int m_block = 0;  // 0 ask, 1 stop the download

 private:
  const CPP0* hook_page_;
};

// The monitor cannot work here.
class CPP2 : public CVisPP {
 public:
  explicit CPP2(CVisPageGroup* group);
  win::BOOL OnInitDialog() override;
};

class CNgrdPageGroup : public CVisPageGroup {
 public:
  explicit CNgrdPageGroup(const WCHAR* document);
  void SaveToSetupDoc() override;
  void LoadFromSetupDoc() override;

  CPP0 page0;
  CPP1 page1;
  CPP3 page3;
  CPP2 page2;
};

}  // namespace orvex::ngrd
