/*
 * Drives one module's panel in the console: it loads the module's UI plug-in, shows the switch,
 * buttons and status line, and passes user actions to the plug-in and the service. BindUiPlugin
 * comes first and fetches the description that the buttons, captions and pictures are built from;
 * CallPluginIoctl is the single way into the plug-in, with built-in answers when there is none.
 * The service's slot record is cached in slot_, and RefreshModuleStatus acts only when its change
 * counter moves. The module's information block and the alert suppression have their own locks.
 * ShowModuleEvent asks the suppression first and opens an alert window only when it gives no
 * answer.
 */
#include "console/module_panel.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/extension_model.h"
#include "common/gif_decoder.h"
#include "common/profiles.h"
#include "common/resource_chain.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/result_messages.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "common/ui/extension_dialogs.h"
#include "common/ui/host_codes.h"
#include "console/alert_dialogs.h"
#include "console/host_callback.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "platform/modules.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr std::size_t kShortNameChars = 64;
constexpr UINT kModulePanelLayout = 25150;
constexpr DWORD kModuleSwitchCommand = 0x10006;
constexpr DWORD kModuleRunNowCommand = 0x10009;
constexpr DWORD kExtensionListCommand = 36;
constexpr DWORD kExtensionListReply = 8192;
// Every group bit except bit 28, that is 0xEFFFFFFF; EditSettings saves with this mask after the
// general settings dialog.
constexpr std::uint32_t kAllButSelfExtractor = ~(1u << 28);
// The extension editor saves this group alone, so the other settings merged in memory are not
// written back.
constexpr std::uint32_t kExtensionGroup = 4;
constexpr int kEntryName = 0;
constexpr int kEntryTitle = 80;
constexpr int kEntrySwitch = 81;
constexpr int kEntryConfirmOff = 82;
constexpr int kEntryDescription = 83;
// Information slots of the four cleaning names, 16 apart, that EditSettings hands to the settings
// dialog.
constexpr int kCleaningEntries[4] = {17, 33, 49, 65};

// Skin pictures ("GIF" ids): the panel buttons' frames by position (five
// each), the switch unticked and ticked, the suppressed-alerts icon and its
// mask, and the icon sets.
constexpr std::uint32_t kButtonFrames = 21100;
constexpr std::uint32_t kSwitchFrames = 21010;
constexpr std::uint32_t kSwitchTickedFrames = 21015;
constexpr std::uint32_t kSuppressedImage = 21001;
constexpr std::uint32_t kSuppressedMask = 21002;
constexpr std::uint32_t kStyleImages = 23160;  // + 10 per style; masks 5 further
// These ids are spelled out per state because they do not run in state order, so they cannot be
// counted up as FrameSet does.
constexpr std::uint32_t kDefaultButtonImages[kStateCount] = {23133, 23131, 23134, 23139, 23132};
constexpr std::uint32_t kDefaultButtonMasks[kStateCount] = {23138, 23136, 23130, 23135, 23137};
constexpr std::uint32_t kActionSetImages[kStateCount] = {23153, 23151, 23150, 23154, 23152};
constexpr std::uint32_t kActionSetMasks[kStateCount] = {23158, 23156, 23155, 23159, 23157};
constexpr char16_t kSkinLibrary[] = u"orvexlook.dll";

// The plug-in's own pictures of one button or action, from its module.
ButtonImages OwnSet(const PanelDescription& description, const std::uint32_t* images, const std::uint32_t* masks) {
  // The module handle travels with the ids because they mean something only inside the plug-in's
  // own resources. Unlike SkinImageSet, the ids are taken as they are, without adding kGifImage.
  ButtonImages set;
  set.module = static_cast<win::HMODULE>(description.module);
  std::copy(images, images + kStateCount, set.images);
  std::copy(masks, masks + kStateCount, set.masks);
  return set;
}

// Five consecutive "GIF" ids.
void FrameSet(std::uint32_t first, std::uint32_t (&frames)[kStateCount]) {
  // Button 2, for example, starts at 21100 + 20 and gets 21120 to 21124, each marked with
  // kGifImage.
  for (int k = 0; k < kStateCount; ++k) frames[k] = kGifImage | (first + static_cast<std::uint32_t>(k));
}

// The plug-in entry is given the host callback's address itself as input.
static_assert(sizeof(ModuleCallback) == 8 || sizeof(ModuleCallback) == 4);

// A description text cut at its 64 characters whether terminated or not.
std::u16string DescriptionText(const win::WCHAR (&text)[kPanelTextChars]) {
  // The bound is tested before the character, so a text that fills all its places without a
  // terminator is not read past its end.
  std::size_t length = 0;
  while (length < kPanelTextChars && text[length]) ++length;
  return std::u16string(text, length);
}

// Lets every exception through except, on the old 95 platform without a
// comctl32 that tells its version, one raised inside the first 128 KiB of
// comctl32 itself, which that platform's own handler must see. C++
// exceptions carry no address and are always handled. Decided once.
bool PluginExceptionHandled(std::uintptr_t address) {
  // The pair holds the base address of comctl32 and whether the exception applies at all; the
  // static initialiser runs once, even when several threads arrive together.
  static const std::pair<std::uintptr_t, bool> check = [] {
    win::OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!win::GetVersionExW(&version) || version.dwPlatformId != 1 || version.dwMajorVersion != 4 ||
        version.dwMinorVersion != 0)
      return std::pair<std::uintptr_t, bool>{0, false};
    win::HMODULE comctl = win::GetModuleHandleW(u"comctl32.dll");
    if (!comctl || win::GetProcAddress(comctl, "DllGetVersion")) return std::pair<std::uintptr_t, bool>{0, false};
    return std::pair<std::uintptr_t, bool>{static_cast<std::uintptr_t>(comctl), true};
  }();
  // Address 0 stands for an exception without an address and is reported as handled.
  if (!check.second || !address) return true;
  return !(address >= check.first && address < check.first + 0x20000);
}

}  // namespace

// Builds a five-state set from skin ids. The bare ids are marked with kGifImage for loading, while
// the module is looked up with the unmarked id.
ButtonImages SkinImageSet(const std::uint32_t images[kStateCount], const std::uint32_t masks[kStateCount]) {
  ButtonImages set;
  for (int k = 0; k < kStateCount; ++k) {
    set.images[k] = kGifImage | images[k];
    set.masks[k] = kGifImage | masks[k];
  }
  // Only the first image decides the module, so all ten pictures of a set have to live in the same
  // one.
  set.module = FindResourceModule(win::MAKEINTRESOURCEW(static_cast<win::WORD>(images[0])), u"GIF");
  return set;
}

// Chooses a button's pictures in three steps: a built-in style number wins, then the default set
// if the skin library is loaded or the plug-in names no picture, and last the plug-in's own
// pictures.
ButtonImages PanelButtonImages(const PanelDescription& description, int index, bool skin_loaded) {
  const std::uint32_t style = description.art.button_styles[index];
  if (style >= kBuiltInButtonStyle && style < kBuiltInButtonStyle + kBuiltInButtonStyles) {
    std::uint32_t images[kStateCount], masks[kStateCount];
    // Each style takes ten ids, five images and then five masks: the second built-in style has
    // images 23170 to 23174 and masks 23175 to 23179.
    const std::uint32_t first = kStyleImages + 10 * (style - kBuiltInButtonStyle);
    for (int k = 0; k < kStateCount; ++k) {
      images[k] = first + static_cast<std::uint32_t>(k);
      masks[k] = first + 5 + static_cast<std::uint32_t>(k);
    }
    return SkinImageSet(images, masks);
  }
  // The plug-in's ids lie in one flat array, kStateCount per button, so button 2 starts at entry
  // 10 with five states. A zero first entry means it brings no pictures for that button.
  const std::uint32_t* own = description.art.button_images + index * kStateCount;
  if (skin_loaded || !own[0]) return SkinImageSet(kDefaultButtonImages, kDefaultButtonMasks);
  return OwnSet(description, own, description.art.button_images2 + index * kStateCount);
}

// An action has no default set to fall back on: any style other than the built-in one takes the
// ids from the plug-in's module.
ButtonImages ActionImages(const PanelDescription& description, int kind) {
  if (description.art.action_styles[kind] == kBuiltInActionStyle) return SkinImageSet(kActionSetImages, kActionSetMasks);
  return OwnSet(description, description.art.action_images + kind * kStateCount,
                description.art.action_images2 + kind * kStateCount);
}

// A slot for the dialog, empty until some code assigns it. EditSettings tests it before the call,
// since calling an empty std::function throws, and treats an empty one as a cancelled dialog.
std::function<int(HWND, ScanSettingsEdit*)>& ScanSettingsDialog() {
  static std::function<int(HWND, ScanSettingsEdit*)> dialog;
  return dialog;
}

// Works like ScanSettingsDialog: the reference lets the dialog be assigned, and a caller has to
// test for an empty function first.
std::function<int(HWND, const std::u16string&, std::u16string*, std::u16string*)>& CredentialsDialog() {
  static std::function<int(HWND, const std::u16string&, std::u16string*, std::u16string*)> dialog;
  return dialog;
}

// The time source for alert suppression, in seconds. It is returned by reference so that it can be
// replaced; times given to SetSuppression must come from the same scale.
std::function<std::uint32_t()>& CModulePanel::Clock() {
  static std::function<std::uint32_t()> clock = [] { return static_cast<std::uint32_t>(std::time(nullptr)); };
  return clock;
}

// Starts with state 3 and a counter of all ones, so the first slot record read by
// RefreshModuleStatus normally counts as changed and gets shown.
CModulePanel::CModulePanel(DWORD module_id, std::u16string key_name, DWORD group)
    : CPanelBase(131), module_id_(module_id), key_name_(std::move(key_name)), group_(group) {
  SetLayouts(kModulePanelLayout, 0);
  slot_.state = 3;
  slot_.change_counter = 0xFFFFFFFF;
}

CModulePanel::~CModulePanel() {
  // UI_RELEASE goes only to a plug-in whose UI_INIT succeeded. It must come before FreeLibrary,
  // which can unmap the code being called, and the window also goes first because it may still use
  // the plug-in's resources.
  if (bound_) {
    DWORD length = 0;
    CallPluginIoctl(UI_RELEASE, nullptr, 0, nullptr, &length, nullptr);
  }
  if (m_hWnd) DestroyWindow();
  if (background_) win::DeleteObject(background_);
  if (library_) win::FreeLibrary(library_);
  std::free(info_);
}

// Stands in for a plug-in when the module has none: it answers the query, gives a panel with all
// buttons hidden (flag 1) and a switch that needs the settings unlocked (flag 2), and reports any
// other code as not handled.
DWORD CModulePanel::DefaultEntry(DWORD code, void* out, DWORD* out_length, DWORD* result) {
  if (code == UI_QUERY) {
    if (!result) return kStatusBadArgument;
    *result = 1;
    return kStatusOk;
  }
  if (code == UI_GET_PANEL_DESCRIPTION) {
    // The caller states its buffer size in *out_length and gets the written size back there; a
    // short buffer is refused before anything is copied.
    if (!out || !out_length || *out_length < sizeof(PanelDescription)) return kStatusBufferTooSmall;
    PanelDescription description{};
    for (std::uint32_t& flags : description.button_flags) flags = 1;
    description.panel_flags = 2;
    std::memcpy(out, &description, sizeof(description));
    *out_length = sizeof(description);
    return kStatusOk;
  }
  return kStatusNotHandled;
}

// Connects the panel to its plug-in and fetches its description and tree icons. Returns 0 on
// success, 1 when the library or its entry point cannot be had, or the status of a failed UI_INIT.
// With neither a file nor a task module it still succeeds, and DefaultEntry answers from then on.
DWORD CModulePanel::BindUiPlugin(const char16_t* ui_file, CUiModule* own_task_module, win::HIMAGELIST image_list) {
  const bool has_file = (ui_file && *ui_file) || own_task_module;
  // The console's own task module takes precedence over a file name, and no library is loaded for
  // it.
  if (own_task_module) {
    own_task_module_ = own_task_module;
  } else if (has_file) {
    library_ = win::LoadLibraryW(ui_file);
    if (!library_) return 1;
    library_ioctl_ = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(library_, "OrvexIoctl"));
    if (!library_ioctl_) {
      win::FreeLibrary(library_);
      library_ = 0;
      return 1;
    }
  }
  if (has_file) {
    DWORD result = 0, length = 0;
    const ModuleCallback callback = &HostCallback;
    const DWORD status = CallPluginIoctl(UI_INIT, reinterpret_cast<const void*>(callback), sizeof(callback), nullptr,
                                         &length, &result);
    // A refused start is undone completely. bound_ stays false, so the destructor sends no
    // UI_RELEASE, and the cleared pointers keep later calls away from the freed library.
    if (status != kStatusOk) {
      if (library_) win::FreeLibrary(library_);
      library_ = 0;
      library_ioctl_ = nullptr;
      own_task_module_ = nullptr;
      return status;
    }
    bound_ = true;
  }
  FetchPanelDescription();
  // The first icon id decides for all three; without it tree_icons_ keeps the values it already
  // has.
  if (description_.art.tree_icons[0]) {
    // With 10 images in the list it grows to 13 and the icons take places 10, 11 and 12. Without a
    // list the count is -1, which leads to the fallback below.
    const int count = image_list ? win::ImageList_GetImageCount(image_list) : -1;
    if (count >= 0 && BindSetImageCount(image_list, static_cast<UINT>(count) + 3)) {
      // The three room-making images are replaced by the icons in order.
      for (int i = 0; i < 3; ++i) {
        auto icon = static_cast<win::HICON>(win::LoadImageW(
            static_cast<win::HINSTANCE>(description_.module),
            win::MAKEINTRESOURCEW(static_cast<win::WORD>(description_.art.tree_icons[i])), win::IMAGE_ICON, 0, 0, 0));
        tree_icons_[i] = win::ImageList_ReplaceIcon(image_list, count + i, icon);
        // ImageList_ReplaceIcon stores its own copy, so the loaded icon has to be destroyed here
        // or it would leak on every bind.
        if (icon) win::DestroyIcon(icon);
      }
    } else {
      // When the list is missing or cannot grow, the icons fall back to the list's first three
      // images, in reverse order.
      tree_icons_[0] = 2, tree_icons_[1] = 1, tree_icons_[2] = 0;
    }
  }
  return 0;
}

// Fills a local copy first and replaces description_ in one go. If the call fails the copy is
// cleared again, so a half-written answer never reaches the panel.
void CModulePanel::FetchPanelDescription() {
  PanelDescription fetched{};
  DWORD length = sizeof(fetched), result = 0;
  if (CallPluginIoctl(UI_GET_PANEL_DESCRIPTION, nullptr, 0, &fetched, &length, &result) != kStatusOk)
    fetched = PanelDescription{};
  description_ = fetched;
}

// Sends a request to the library, else to the console's own task module, else to DefaultEntry. An
// exception from any of them is turned into kStatusBadArgument, so callers need only check the
// status.
DWORD CModulePanel::CallPluginIoctl(DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
                                    DWORD* result) {
  try {
    if (library_ioctl_) return library_ioctl_(module_id_, 0, 0, code, in, in_length, out, out_length, result);
    if (own_task_module_)
      return own_task_module_->Control(module_id_, 0, 0, code, in, in_length, out, out_length, result);
    return DefaultEntry(code, out, out_length, result);
  } catch (...) {
    if (!PluginExceptionHandled(0)) throw;
    return kStatusBadArgument;
  }
}

BOOL CModulePanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  status_.SubclassDlgItem(kPanelStatus, this);
  suppressed_icon_.SubclassDlgItem(kPanelSuppressedIcon, this);
  // slot_ may already hold a state read before the window existed, so the tick is set from it here
  // and does not wait for the next change.
  CheckSwitch(slot_.state == 1);
  // Module id 0 gets no description applied, here and in SetGraphicMode, so its controls stay as
  // the dialog template has them.
  if (module_id_) ApplyPanelDescription();
  SetDlgItemText(kPanelStatus, u"");
  if (const WCHAR* text = ModuleInfoText(GetModuleInfo(), kEntryDescription); text && *text)
    SetDlgItemText(kPanelDescriptionText, text);
  if (CWnd* icon = GetDlgItem(kPanelSuppressedIcon)) icon->ShowWindow(win::SW_HIDE);
  MapCommand(kPanelSwitch, win::BN_CLICKED, [this] { OnModuleSwitch(); });
  MapCommandRange(kPanelButtonFirst, kPanelButtonFirst + 3, win::BN_CLICKED,
                  [this](UINT id) { OnPanelButton(static_cast<int>(id) - kPanelButtonFirst); });
  MapCommand(kPanelHelp, win::BN_CLICKED, [this] {
    DWORD length = 0;
    CallPluginIoctl(UI_HELP, nullptr, 0, nullptr, &length, nullptr);
  });
  MapCommand(kPanelHide, win::BN_CLICKED, [this] {
    // Showing a null panel is how the main window is asked to hide this one.
    if (CMainWnd* main = MainWindow()) main->ShowPanel(nullptr);
  });
  return TRUE;
}

// Carries description_ and the module's texts over to the controls. It does nothing without a
// window, so it can be called at any time; OnInitDialog calls it again once the window exists.
void CModulePanel::ApplyPanelDescription() {
  if (!m_hWnd) return;
  SetDlgItemText(kPanelName, ModuleText(kEntryName));
  if (CWnd* control = GetDlgItem(kPanelSwitch)) {
    // Panel flag 1 means that the module has no switch for the user.
    if (description_.panel_flags & 1) {
      control->ShowWindow(win::SW_HIDE);
    } else {
      control->ShowWindow(win::SW_SHOW);
      const std::u16string caption = ModuleText(kEntrySwitch);
      // An empty text keeps the caption from the dialog template.
      if (!caption.empty()) control->SetWindowText(caption);
    }
  }
  for (int i = 0; i < kPanelButtons; ++i) {
    CWnd* button = GetDlgItem(kPanelButtonFirst + i);
    if (!button) continue;
    // Bit 1 hides the button and bit 4 disables it; bit 2 does not show here and makes
    // OnPanelButton ask for the settings to be unlocked.
    const std::uint32_t flags = description_.button_flags[i];
    if (flags & 1) {
      button->ShowWindow(win::SW_HIDE);
      continue;
    }
    button->SetWindowText(DescriptionText(description_.captions[i]));
    button->EnableWindow(!(flags & 4));
    button->ShowWindow(win::SW_SHOW);
  }
  SetWindowText(ModuleText(kEntryTitle));
}

// Bit 1 of the flags sets the switch again from slot_; bit 4 fetches the description anew and
// rebuilds the buttons from it. A call with 5 does both.
void CModulePanel::UpdateModulePanel(DWORD flags) {
  if ((flags & 1) && m_hWnd) {
    CheckSwitch(slot_.state == 1);
    // State 4 leaves the switch visible but not usable.
    EnableSwitch(slot_.state != 4);
  }
  if (flags & 4) {
    FetchPanelDescription();
    ApplyPanelDescription();
    // Must follow ApplyPanelDescription, because SkinPanelButtons reads each button's visibility
    // from the window to decide which ones get a skin.
    if (skinned_) SkinPanelButtons();
  }
}

// Through the window: the switch is a plain check box or a skin button.
void CModulePanel::CheckSwitch(bool ticked) {
  if (CWnd* control = m_hWnd ? GetDlgItem(kPanelSwitch) : nullptr)
    control->SendMessage(win::BM_SETCHECK, ticked ? win::BST_CHECKED : win::BST_UNCHECKED, 0);
}

void CModulePanel::EnableSwitch(bool enable) {
  if (CWnd* control = m_hWnd ? GetDlgItem(kPanelSwitch) : nullptr) control->EnableWindow(enable ? TRUE : FALSE);
}

// Gives each visible button and the switch their skin pictures and releases the skin of hidden
// ones. It can run again at any time: an existing skin button is reused and only gets new pictures
// and texts.
void CModulePanel::SkinPanelButtons() {
  if (!m_hWnd || !skinned_) return;
  const CSkinButton::SkinTexts common = SkinButtonTexts(true);
  const bool skin_loaded = win::GetModuleHandleW(kSkinLibrary) != 0;
  auto visible = [this](int id) {
    CWnd* control = GetDlgItem(id);
    // The style bit is read instead of calling IsWindowVisible, which would also say no while the
    // panel itself is hidden and so strip the skin from all buttons.
    return control && (control->GetStyle() & win::WS_VISIBLE);
  };
  for (int i = 0; i < kPanelButtons; ++i) {
    const UINT id = static_cast<UINT>(kPanelButtonFirst + i);
    if (!visible(static_cast<int>(id))) {
      ReleaseSkinButton(id);
      continue;
    }
    CSkinButton* button = SkinButton(id);
    if (!button) button = MakeSkinButton(id);
    if (!button) continue;
    const ButtonImages art = PanelButtonImages(description_, i, skin_loaded);
    CSkinButton::SkinTexts texts = common;
    texts.caption = DescriptionText(description_.captions[i]);
    texts.second = DescriptionText(description_.second_texts[i]);
    texts.module = art.module;
    texts.images = art.images;
    texts.masks = art.masks;
    std::uint32_t frames[kStateCount];
    FrameSet(kButtonFrames + 10 * static_cast<std::uint32_t>(i), frames);
    button->SetSkinImages(frames, texts);
  }
  if (!visible(kPanelSwitch)) {
    ReleaseSkinButton(kPanelSwitch);
    return;
  }
  CSkinButton* button = SkinButton(kPanelSwitch);
  if (!button) button = MakeSkinButton(kPanelSwitch);
  if (!button) return;
  CSkinButton::SkinTexts texts = common;
  texts.caption = GetDlgItemText(kPanelSwitch);
  // The caption is read back from the control and may hold accelerator marks, which the skin would
  // otherwise draw as plain characters.
  std::erase(texts.caption, u'&');
  texts.control_id = kPanelSwitch;
  std::uint32_t frames[kStateCount], ticked[kStateCount];
  FrameSet(kSwitchFrames, frames);
  FrameSet(kSwitchTickedFrames, ticked);
  button->SetSkinImages(frames, texts);
  // The partner draws without a window of its own: no text on the panel.
  texts.size_to_image = false;
  switch_ticked_.SetSkinImages(ticked, texts);
  // The switch keeps a pointer to this member, which holds the pictures for the ticked state.
  button->SetCheckedPartner(&switch_ticked_);
}

// Takes the skin off again. The switch is released before its partner's images are freed, so it
// cannot draw with them in between.
void CModulePanel::PlainPanelButtons() {
  for (int i = 0; i < kPanelButtons; ++i) ReleaseSkinButton(static_cast<UINT>(kPanelButtonFirst + i));
  ReleaseSkinButton(kPanelSwitch);
  switch_ticked_.FreeImages();
}

// The suppressed-alerts icon drawn through its mask over the look at its
// place.
void CModulePanel::SkinSuppressedIcon() {
  if (!suppressed_icon_.m_hWnd) return;
  win::RECT rect{};
  suppressed_icon_.GetWindowRect(&rect);
  win::POINT corner{rect.left, rect.top};
  // The icon's place is needed in the panel's own coordinates, because the picture is blended with
  // the panel's look at that spot.
  win::ScreenToClient(m_hWnd, &corner);
  // The control has to be of the bitmap type before it can show the blended picture.
  suppressed_icon_.ModifyStyle(win::SS_TYPEMASK, win::SS_BITMAP);
  SetBlendedImage(suppressed_icon_, kGifImage | kSuppressedImage, kGifImage | kSuppressedMask, corner.x, corner.y);
}

// Handles the panel's private messages, help, and the double click that ends alert suppression.
// The private messages let other code run dialogs on the thread that owns the window; their result
// goes back as the message result.
LRESULT CModulePanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case WM_RUN_MODAL:
      return lparam ? reinterpret_cast<afx::CDialog*>(lparam)->DoModal() : -1;
    case WM_EDIT_SCAN_SETTINGS:
      return EditModuleScanSettings();
    case WM_EDIT_EXTENSIONS:
      return EditModuleExtensions();
    case win::WM_HELP: {
      DWORD length = 0;
      CallPluginIoctl(UI_HELP, nullptr, 0, nullptr, &length, nullptr);
      return TRUE;
    }
    case win::WM_LBUTTONDBLCLK: {
      CWnd* icon = GetDlgItem(kPanelSuppressedIcon);
      std::uint32_t answer = 0;
      // AlertSuppressed is asked again because the icon may still be showing although the
      // suppression has just run out.
      if (icon && icon->IsWindowVisible() && AlertSuppressed(0, &answer)) {
        win::RECT rect{};
        icon->GetWindowRect(&rect);
        // The casts to short keep the sign of each coordinate: 0xFFFF becomes -1 and not 65535.
        win::POINT point{static_cast<short>(lparam & 0xFFFF), static_cast<short>((lparam >> 16) & 0xFFFF)};
        win::ClientToScreen(m_hWnd, &point);
        if (win::PtInRect(&rect, point) &&
            win::MessageBoxW(m_hWnd, ConsoleString(520).c_str(), ConsoleString(519).c_str(),
                             win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES) {
          // A time of 0 means no suppression; the refresh that follows then hides the icon at
          // once.
          SetSuppression(0, 0);
          RefreshModuleStatus();
        }
      }
      return 0;
    }
    case win::WM_CTLCOLORSTATIC:
      // The description takes the skin's text and background colours.
      if (skinned_ && background_ && GetDlgItem(kPanelDescriptionText) &&
          static_cast<HWND>(lparam) == GetDlgItem(kPanelDescriptionText)->m_hWnd) {
        const auto dc = static_cast<win::HDC>(wparam);
        win::SetTextColor(dc, SkinColour(kSkinText) & 0xFFFFFF);
        win::SetBkColor(dc, SkinColour(kSkinBackground) & 0xFFFFFF);
        // Windows paints with the returned brush but does not take it over; it stays owned by the
        // panel and is deleted in SetGraphicMode or the destructor.
        return static_cast<LRESULT>(background_);
      }
      return CPanelBase::WindowProc(message, wparam, lparam);
    default:
      return CPanelBase::WindowProc(message, wparam, lparam);
  }
}

// The module panels' one background bitmap, loaded once from the skin.
win::HBITMAP SharedPanelBitmap(std::uint32_t id) {
  static std::mutex lock;
  static win::HBITMAP bitmap = 0;
  std::lock_guard<std::mutex> hold(lock);
  // A failed load leaves the handle 0, so the next call tries again. Once a picture is loaded,
  // later ids have no effect.
  if (!bitmap && id) bitmap = LoadResourceImage(id, win::LR_CREATEDIBSECTION);
  return bitmap;
}

// Switches between the skinned and the plain look. It also works before the window exists, when
// only the flag, the base class and the brush are brought up to date, and it may be repeated in
// the same mode.
void CModulePanel::SetGraphicMode(bool skinned, const win::HBITMAP*) {
  // Module panels share one bitmap in place of the layout's picture; no
  // skin layout, no skinned look.
  SkinLayoutRecord layout;
  win::HBITMAP shared[8] = {};
  skinned_ = skinned && LoadSkinLayout(kModulePanelLayout, &layout);
  if (skinned_) shared[0] = SharedPanelBitmap(layout.head.bitmaps[0]);
  // The skin buttons go before the base class changes the look, so that it finds the plain
  // controls.
  if (!skinned_) PlainPanelButtons();
  CPanelBase::SetGraphicMode(skinned_, skinned_ ? shared : nullptr);
  // The old brush is deleted on every call, since the skinned branch below makes a new one.
  if (background_) win::DeleteObject(background_);
  background_ = 0;
  if (!m_hWnd) return;
  if (skinned_) {
    background_ = win::CreateSolidBrush(SkinColour(kSkinBackground) & 0xFFFFFF);
    SkinPanelButtons();
  } else if (module_id_) {
    // The plain look gives the controls back as they first were; the
    // buttons and the switch show as the description says now.
    ApplyPanelDescription();
  }
  for (int id : {1137, 1138})
    if (CWnd* control = GetDlgItem(id)) control->ShowWindow(skinned_ ? win::SW_HIDE : win::SW_SHOW);
  if (CWnd* label = GetDlgItem(kPanelName)) label->ShowWindow(skinned_ ? win::SW_HIDE : win::SW_SHOW);
  const LayoutEntry* entry = nullptr;
  if (skinned_ && LayoutTable())
    for (const LayoutEntry& e : *LayoutTable())
      if (e.dialog_id == 131 && e.control_id == kPanelStatus && e.key == 0) entry = &e;
  if (entry) {
    std::copy(std::begin(entry->face_name), std::end(entry->face_name), status_.face_name);
    status_.font_height = entry->font_height;
    status_.line_gap = entry->y;
  } else {
    // Without a skin entry the status line uses Verdana at height 15 with a gap of 2.
    std::copy(std::begin(u"Verdana"), std::end(u"Verdana"), status_.face_name);
    status_.font_height = 15;
    status_.line_gap = 2;
  }
  status_.Invalidate();
  SkinSuppressedIcon();
  // The icon and its tooltip follow the suppression flag.
  std::uint32_t answer = 0;
  // Remembered so that RefreshModuleStatus touches the icon only when the suppression differs from
  // what is shown.
  shown_suppressed_ = AlertSuppressed(0, &answer);
  suppressed_icon_.ShowWindow(shown_suppressed_ ? win::SW_SHOW : win::SW_HIDE);
  tooltips().UpdateTipText(shown_suppressed_ ? ConsoleString(470).c_str() : u"", &suppressed_icon_);
}

// ---- The slot ------------------------------------------------------------------------------------

DWORD CModulePanel::ReadState(KernelLink& link) {
  ModuleSlot slot{};
  int index = slot_index_;
  // The remembered index saves a search. The id must still match, because the slot may meanwhile
  // belong to another module.
  if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot) || slot.module_id != module_id_) {
    index = link.FindModuleSlot(module_id_);
    if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot)) {
      // The service unreachable or the module gone from its area: the
      // last record stays while the link is lost.
      if (link.Lost()) return slot_.state;
      slot = ModuleSlot{};
    }
  }
  // This may store -1, which makes the next read search for the module again.
  slot_index_ = index;
  slot_ = slot;
  return slot_.state;
}

void CModulePanel::OnRefresh(win::WPARAM) { RefreshModuleStatus(); }

// Brings the panel up to date from the service's slot: first the suppression icon, then, if the
// change counter moved, the status text, the plug-in and the tree.
void CModulePanel::RefreshModuleStatus() {
  CMainWnd* main = MainWindow();
  if (!main) return;
  std::uint32_t answer = 0;
  const bool suppressed = AlertSuppressed(0, &answer);
  // Done before the slot is read, because a suppression runs out with time and not through any
  // change in the service.
  if (suppressed != shown_suppressed_ && m_hWnd) {
    shown_suppressed_ = suppressed;
    if (CWnd* icon = GetDlgItem(kPanelSuppressedIcon)) icon->ShowWindow(suppressed ? win::SW_SHOW : win::SW_HIDE);
    if (CWnd* icon = GetDlgItem(kPanelSuppressedIcon))
      tooltips().UpdateTipText(suppressed ? ConsoleString(470).c_str() : u"", icon);
  }
  KernelLink& link = main->link();
  ModuleSlot slot{};
  int index = slot_index_;
  if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot) || slot.module_id != module_id_) {
    index = link.FindModuleSlot(module_id_);
    if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot)) return;  // keeps the last record
  }
  slot_index_ = index;
  // Everything below relies on the service moving the counter with each change; an equal counter
  // means the record is already shown.
  if (slot.change_counter == slot_.change_counter) return;
  if (m_hWnd) SetDlgItemText(kPanelStatus, slot.status_text);
  // The old values are kept because slot_ is replaced before the plug-in and the main window are
  // told, so both find the new record.
  const DWORD old_state = slot_.state, old_status = slot_.status_value;
  slot_ = slot;
  if (slot_.status_value != old_status && slot_.description_length) {
    DWORD length = 0;
    CallPluginIoctl(UI_STATUS_CHANGED, nullptr, 0, nullptr, &length, nullptr);
  }
  if (slot_.state != old_state) main->UpdateModuleState(this, 1);
}

// Picks the tree image for the state: 1 and 2 have their own icons, and any other state, including
// the initial 3, shows the first.
int CModulePanel::StateImage() const {
  switch (slot_.state) {
    case 1:
      return tree_icons_[1];
    case 2:
      return tree_icons_[2];
    default:
      return tree_icons_[0];
  }
}

// ---- Texts -----------------------------------------------------------------------------------

const ModuleInfoBlock* CModulePanel::GetModuleInfo() {
  // The lock is held during the request to the service, so two threads cannot both fetch and one
  // copy get lost. A failure is not remembered and the next call tries again. Once fetched, the
  // block stays until the destructor frees it, so the returned pointer is good for the panel's
  // life.
  std::lock_guard<std::mutex> hold(info_lock_);
  if (info_) return info_;
  CMainWnd* main = MainWindow();
  if (!main) return nullptr;
  std::vector<std::uint8_t> block;
  if (!main->link().ModuleInformation(module_id_, &block) || block.size() < kModuleInfoHeaderSize) return nullptr;
  info_ = CopyModuleInfo(reinterpret_cast<const ModuleInfoBlock*>(block.data()), static_cast<std::uint32_t>(block.size()),
                         nullptr);
  return info_;
}

std::u16string CModulePanel::ModuleText(int slot) {
  const WCHAR* text = ModuleInfoText(GetModuleInfo(), slot);
  return text ? std::u16string(text) : std::u16string();
}

// Takes the first name that is not empty: the module's own text, then a fixed name for the control
// centre or the key name, and last the id as characters. The result is cut to 64 characters.
std::u16string CModulePanel::DisplayName() {
  std::u16string name = ModuleText(kEntryName);
  if (name.empty()) name = module_id_ == kControlCentreModuleId ? u"Центр управления" : key_name_;
  if (name.empty()) {
    char16_t code[5] = {};
    // Reads the id from its highest byte down, so 0x74666572 gives "tfer".
    for (int i = 0; i < 4; ++i) code[i] = static_cast<char16_t>((module_id_ >> (24 - 8 * i)) & 0xFF);
    name = code;
  }
  if (name.size() > kShortNameChars) name.resize(kShortNameChars);
  return name;
}

// Writes the short or long name of one action into the buffer. Returns false with an empty buffer
// when the action has no text; a text that is too long is cut to the capacity.
bool CModulePanel::GetActionText(std::uint32_t action, win::WCHAR* buffer, int capacity, bool long_form) {
  if (!buffer || capacity <= 0) return false;
  buffer[0] = 0;
  std::u16string text;
  // Bits 0x100 to 0x800 mark the module's own actions; without them the action is one of three
  // standard codes with texts from the console.
  if (!(action & 0xF00)) {
    static const struct {
      std::uint32_t code;
      int short_id, long_id;
    } kStandard[] = {{2, 365, 366}, {8, 367, 368}, {16, 369, 370}};
    for (const auto& entry : kStandard)
      if ((action & 0xFFF) == entry.code) text = ConsoleString(long_form ? entry.long_id : entry.short_id);
  } else {
    const std::uint32_t custom[4] = {0x100, 0x200, 0x400, 0x800};
    for (int i = 0; i < 4; ++i)
      if (action == custom[i]) text = ModuleText((long_form ? 6 : 1) + i);
  }
  if (text.empty()) return false;
  CopyString(buffer, text.c_str(), capacity);
  return true;
}

// ---- Commands ---------------------------------------------------------------------------------

void CModulePanel::OnModuleSwitch() {
  CMainWnd* main = MainWindow();
  if (!main) return;
  if ((description_.panel_flags & 2) && !UnlockSettings()) {
    UpdateModulePanel(1);
    return;
  }
  // The first word is the wanted state, the opposite of the present one: 0 when the module is on
  // (state 1), otherwise 1.
  const std::uint32_t request[2] = {slot_.state == 1 ? 0u : 1u, 1};
  // Panel flag 8 asks for confirmation, only when switching off and only if the module supplies a
  // question.
  if (slot_.state == 1 && (description_.panel_flags & 8)) {
    const std::u16string question = ModuleText(kEntryConfirmOff);
    if (!question.empty() && win::MessageBoxW(m_hWnd, question.c_str(), ModuleText(kEntryTitle).c_str(),
                                              win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) {
      UpdateModulePanel(1);
      return;
    }
  }
  // Keeps the switch from being used again while the request is under way.
  EnableSwitch(false);
  DWORD length = 0, value = 0;
  if (main->ModuleRequest(module_id_, kModuleSwitchCommand, request, sizeof(request), nullptr, &length, &value) ==
      kStatusOk)
    main->UpdateModuleState(this, 1);
  // Must come before UpdateModulePanel, which disables the switch again if the module is in state
  // 4.
  EnableSwitch(true);
  UpdateModulePanel(1);
}

// Runs the plug-in's action for a button and then, if the plug-in asks for it, the module's
// run-now command in the service.
void CModulePanel::OnPanelButton(int index) {
  CMainWnd* main = MainWindow();
  if (!main || index < 0 || index > 3) return;
  if ((description_.button_flags[index] & 2) && !UnlockSettings()) return;
  const HWND focus = win::GetFocus();
  // The earlier state is remembered so that a window which was already disabled is not enabled at
  // the end.
  const bool panel_enabled = IsWindowEnabled(), main_enabled = main->IsWindowEnabled();
  if (panel_enabled) EnableWindow(FALSE);
  if (main_enabled) main->EnableWindow(FALSE);
  const std::uint32_t button = static_cast<std::uint32_t>(index);
  // Starts at 1 so that a plug-in which leaves the result alone causes no request; only an
  // explicit 0 sends the command on.
  DWORD result = 1, length = 0;
  const DWORD status = CallPluginIoctl(UI_BUTTON, &button, sizeof(button), nullptr, &length, &result);
  const win::HCURSOR cursor = win::SetCursor(win::LoadCursorW(0, win::IDC_WAIT));
  win::SetCapture(m_hWnd);
  if (status == kStatusOk && result == 0) {
    DWORD reply_length = 0, value = 0;
    main->ModuleRequest(module_id_, kModuleRunNowCommand, &button, sizeof(button), nullptr, &reply_length, &value);
  }
  win::SetCursor(cursor);
  win::ReleaseCapture();
  if (main_enabled) main->EnableWindow(TRUE);
  if (panel_enabled) EnableWindow(TRUE);
  // Last, because a disabled window cannot take the focus back.
  if (focus) win::SetFocus(focus);
}

int CModulePanel::EditModuleScanSettings() { return EditSettings(false); }
int CModulePanel::EditModuleExtensions() { return EditSettings(true); }

// Shared by both editors: builds the settings from the limits and the stored profile, lets the
// user edit them, saves them and tells the module. Returns 1 only after a successful save, and 0
// when cancelled or failed.
int CModulePanel::EditSettings(bool extensions) {
  CMainWnd* main = MainWindow();
  if (!main) return 0;
  ScanSettings defaults{}, allowed{};
  GetScanSettingLimits(main->link(), module_id_, &defaults, &allowed);
  auto settings = std::make_unique<ScanSettings>();
  // The defaults go in first, so a missing key or value leaves a usable setting; the merge below
  // then applies the limits to what was loaded.
  CopyScanSettings(settings.get(), &defaults);
  {
    RegistryKey key(ProfileOpen(key_name_.c_str(), nullptr, 0, u"Scanner", 0));
    if (key.get()) LoadScanSettings(key.get(), settings.get());
  }
  MergeScanSettings(settings.get(), &defaults, &allowed);

  // The engine's default extensions: {u32 1, u32 count, count entries}.
  std::vector<std::uint8_t> reply(kExtensionListReply);
  DWORD reply_length = kExtensionListReply, value = 0;
  const DWORD status =
      main->ModuleRequest(module_id_, kExtensionListCommand, nullptr, 0, reply.data(), &reply_length, &value);
  std::vector<DefaultExtensionEntry> entries;
  bool has_list = status == kStatusOk && reply_length >= 4 && reply_length <= kExtensionListReply &&
                  InputWord(reply.data(), 0) == 1;
  if (has_list && reply_length >= 8) {
    const std::size_t room = (reply_length - 8) / sizeof(DefaultExtensionEntry);
    // The count comes from the reply, so it is limited to the entries that really fit behind the
    // 8-byte header before anything is copied.
    entries.resize(std::min<std::size_t>(InputWord(reply.data(), 1), room));
    std::memcpy(entries.data(), reply.data() + 8, entries.size() * sizeof(DefaultExtensionEntry));
  }
  if (!has_list)
    win::MessageBoxW(m_hWnd, ConsoleString(404).c_str(), ConsoleString(405).c_str(), win::MB_ICONEXCLAMATION);

  int answer = win::IDCANCEL;
  if (extensions) {
    // The extension editor cannot work without the default list, while the general dialog opens
    // anyway and is told through has_list.
    if (!has_list) return 0;
    DefaultExtensionTable table{static_cast<std::uint32_t>(entries.size()), entries.data()};
    CExtensionEditorDlg dialog(this);
    dialog.SetSettings(settings.get());
    dialog.SetDefaultTable(&table);
    answer = static_cast<int>(dialog.DoModal());
  } else {
    std::u16string names[4];
    DefaultExtensionTable table{static_cast<std::uint32_t>(entries.size()), entries.data()};
    ScanSettingsEdit edit{this, settings.get(), &allowed, {}, has_list, &defaults, has_list ? &table : nullptr};
    for (int i = 0; i < 4; ++i) {
      names[i] = ModuleText(kCleaningEntries[i]);
      // Points into names, which therefore has to live until the dialog returns.
      edit.cleaning_names[i] = names[i].c_str();
    }
    if (ScanSettingsDialog()) answer = ScanSettingsDialog()(m_hWnd, &edit);
  }
  if (answer != win::IDOK) return 0;
  RegistryKey key(ProfileOpen(key_name_.c_str(), nullptr, 1, u"Scanner", 0));
  // A save that fails is told like a key that does not open: the module
  // is not told of settings it will not find.
  if (!key.get() || !SaveScanSettings(key.get(), settings.get(), extensions ? kExtensionGroup : kAllButSelfExtractor)) {
    win::MessageBoxW(m_hWnd, ConsoleString(514).c_str(), ConsoleString(478).c_str(), win::MB_ICONERROR);
    return 0;
  }
  // Sent only after the save, so the module finds the new values when it reads its profile.
  main->link().NotifyModuleProfileChanged(module_id_);
  return 1;
}

// The caller owns the returned key and has to close it; 0 means it could not be opened.
win::HKEY CModulePanel::OpenModuleRegKey(bool write) {
  const std::u16string path = u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules\\" + key_name_ + u"\\Settings";
  win::HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), &key,
                      write ? win::KEY_READ | win::KEY_WRITE : win::KEY_READ) != 0)
    return 0;
  return key;
}

// Reads or writes a single scan setting in a profile of this module. Returns 0 when the key does
// not open, otherwise what ScanSettingValue reports. When reading, any new value passed in is
// ignored.
int CModulePanel::ModuleScanSettingValue(const win::WCHAR* profile, std::uint32_t id, void* out, std::uint32_t* size,
                                         const void* new_value, std::uint32_t new_size, bool write) {
  RegistryKey key(ProfileOpen(key_name_.c_str(), profile, write ? 1 : 0, u"Scanner", write ? 1 : 0));
  if (!key.get()) return 0;
  const int done = ScanSettingValue(key.get(), id, out, size, write ? new_value : nullptr, write ? new_size : 0);
  // Closes the key before the module is told, so its reading of the profile does not overlap with
  // this handle.
  key.reset();
  if (done && write)
    if (CMainWnd* main = MainWindow()) main->link().NotifyModuleProfileChanged(module_id_);
  return done;
}

// ---- Alert suppression ---------------------------------------------------------------------

bool CModulePanel::AlertSuppressed(std::uint32_t event_flags, std::uint32_t* answer) {
  std::lock_guard<std::mutex> hold(suppression_lock_);
  if (!suppressed_until_) return false;
  // The end time itself no longer counts: with an end of 1000, alerts are silent at 999 and shown
  // at 1000. kSuppressUntilRestart never runs out.
  if (suppressed_until_ != kSuppressUntilRestart && Clock()() >= suppressed_until_) {
    suppressed_until_ = 0;
    suppressed_answer_ = 0;
    return false;
  }
  // The stored answer is limited to the bits this event offers: a stored 0x12 with event flags
  // 0x02 gives 0x02, plus the mark for an automatic answer.
  if (answer) *answer = (event_flags & suppressed_answer_) | kAutomaticAnswer;
  return true;
}

void CModulePanel::SetSuppression(std::uint32_t until, std::uint32_t answer) {
  std::lock_guard<std::mutex> hold(suppression_lock_);
  suppressed_until_ = until;
  suppressed_answer_ = answer;
}

// Reads both values under one lock, so they belong to the same suppression.
void CModulePanel::SuppressionPair(std::uint32_t* until, std::uint32_t* answer) {
  std::lock_guard<std::mutex> hold(suppression_lock_);
  *until = suppressed_until_;
  *answer = suppressed_answer_;
}

DWORD CModulePanel::ShowModuleEvent(const std::uint8_t* message, DWORD length, const ModuleEventDescriptor& descriptor,
                                    std::uint32_t* answer) {
  *answer = 0;
  // An event marked kAlertNoSuppression is shown even while the others are silenced.
  if (!(descriptor.alert_flags & kAlertNoSuppression) && AlertSuppressed(descriptor.event_flags, answer))
    return kStatusOk;
  // The block ends where the descriptor starts; a copy of our own, whose
  // texts the items point into.
  const std::uint32_t block_length = message && length >= 4 ? InputWord(message, 0) : 0;
  // The length inside the message is checked against a smallest size and against what really
  // arrived before it is used for copying.
  if (block_length < sizeof(ResultBlock) || block_length > length) return kStatusNotHandled;
  std::vector<std::uint8_t> copy(message, message + block_length);
  std::vector<ResultItem> items;
  if (!RebaseResultBlock(reinterpret_cast<const ResultBlock*>(copy.data()), block_length, &items))
    return kStatusNotHandled;
  // An index beyond the items is not an error: the event counts as handled, with answer 0.
  if (descriptor.item_index >= items.size()) return kStatusOk;
  const int count = static_cast<int>(items.size()), index = static_cast<int>(descriptor.item_index);
  ActionTextBlock texts;
  ActionTextsFromModuleInfo(GetModuleInfo(), &texts);

  WCHAR kind[64] = {}, object[2048] = {}, infection[512] = {};
  ResultTextOut first{{kind, 64}, {object, 2048}, {infection, 512}, {nullptr, 0}, {nullptr, 0}};
  FormatResultItem(index, items.data(), count, &texts, 4, &first);
  // The kind opens the title, so its first letter is made a capital.
  win::CharUpperBuffW(kind, 1);
  afx::CString title;
  title.Format(ConsoleString(506).c_str(), kind, object, infection);

  // The form passed to FormatResultItem depends on whether the event offers any action within
  // 0xF1E, which covers the standard codes 2, 8 and 16 and the four custom bits.
  std::uint32_t form = (descriptor.event_flags & 0xF1E) ? 0x2C0002 : 0x280002;
  if (descriptor.alert_flags & 0x40000) form |= 0x400000;
  WCHAR threat[512] = {}, advice[1024] = {}, error[1024] = {};
  ResultTextOut second{{nullptr, 0}, {nullptr, 0}, {threat, 512}, {advice, 1024}, {error, 1024}};
  FormatResultItem(index, items.data(), count, &texts, form, &second);
  std::u16string comment;
  for (const WCHAR* part : {threat, advice, error}) {
    if (!*part) continue;
    if (!comment.empty()) comment += u"\r\n";
    comment += part;
  }

  // Alerts take their turn: each window runs once the one before it ended.
  static std::mutex turn;
  // One lock for all panels, held until the user has answered. Texts and items are prepared before
  // it, so only the window itself has to wait.
  std::lock_guard<std::mutex> hold(turn);
  CAlertDlg alert(this);
  *answer = alert.ShowAlert(std::u16string(title.GetString()), comment, items.data(), count, descriptor.event_flags,
                            descriptor.offered_actions, descriptor.check_flags, skinned_, descriptor.alert_flags);
  return kStatusOk;
}

// Runs a dialog on the thread that owns the panel's window. SendMessage returns only when the
// dialog has ended, so a dialog on the caller's stack stays valid. Without a window the result is
// -1 and nothing is shown.
std::intptr_t CModulePanel::RunModalOnGuiThread(afx::CDialog* dialog) {
  if (!m_hWnd) return -1;
  return SendMessage(WM_RUN_MODAL, 0, reinterpret_cast<win::LPARAM>(dialog));
}

}  // namespace orvex::console
