/*
 * Checks how texts and dialogs are found in the program and in a language library that overrides
 * part of them. A string id is turned into its resource block, the chain of pushed modules is
 * searched for that block, and the string is then loaded from the module found; module 0 means the
 * program itself. Apart from the chain there is one resource instance per module state, which
 * threads take from either the program or their creator. The chain and instance outlive a test, so
 * those tests use a fixture that resets them. The last tests cover cut, empty and missing strings.
 */
#include "common/resource_chain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/module_state.h"
#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {

using namespace orvex;
using win::MAKEINTRESOURCEW;
using win::RT_DIALOG;
using win::RT_STRING;

// String resources are stored in blocks of 16, numbered from 1, and a block is the smallest unit
// that can be looked up. Id 3520 is in block 221 and 3412 in block 214.
LPCWSTR StringBlock(int id) { return MAKEINTRESOURCEW(static_cast<win::WORD>(id / 16 + 1)); }

// Returns 0 if the library cannot be loaded, which callers assert before going on. No test frees
// the handle.
HMODULE LoadLanguageLibrary() {
  // The Linux folder as a path on drive C:, which maps to "/".
  std::u16string path = u"C:" + win::WideFromUtf8(ORVEX_TEST_BIN_DIR "/orvexlang.dll");
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  return win::LoadLibraryW(path.c_str());
}

// A module that holds no resources at all.
HMODULE EmptyModule() { return win::GetModuleHandleW(u"kernel32.dll"); }

// Ignores the loader's result. A missing id comes back as an empty string, because the loader
// empties the buffer in that case.
std::u16string Load(HMODULE module, int id) {
  WCHAR buffer[1024];
  buffer[0] = u'?';
  LoadResourceString(module, id, buffer, 1024);
  return buffer;
}

// The module is chosen per block, so one that carries the block answers for all 16 ids in it. If
// no pushed module has the block, the search gives 0 and the program's own text is loaded.
std::u16string LoadThroughChain(int id) { return Load(FindResourceModule(StringBlock(id), RT_STRING), id); }

TEST(ScannerStrings, TextsComeBackExactlyAsWritten) {
  // The comparison is exact, with trailing blanks, line breaks and spelling as stored, so a text
  // has to be changed here and in the resource together.
  struct Case {
    int id;
    const char16_t* text;
  } cases[] = {
      {3520, u"Невозможно найти файл ORVEX.000."},
      {3521, u"Неправильная версия файла ORVEX.000"},
      {3522, u"Недостаточно памяти для сканирования."},
      {3523, u"Файл ORVEX.000 поврежден."},
      {3524, u"Файл ORVEX.002 не найден."},
      {448, u"Информация"},
      {449, u"Предупреждение"},
      {450, u"Ошибка"},
      {451, u"Вопрос"},
      {464, u"Файлы, инфицированные этим вирусом, ДОЛЖНЫ быть очищены на компьютере, где возникла "
            u"инфекция и на операционной системе, использованной на момент заражения файлов, чтобы "
            u"избежать повреждения очищенного файла. Вы хотите продолжить очистку?"},
      {4032, u"Некоторые файлы, предназначенные для очистки, функционируют или используются другими "
             u"приложениями. Для применения эффекта очистки требуется пеерзагрузка.\nВы хотите "
             u"перезагрузить компьютер сейсас?"},
      {146, u"ORVEX"},
      {240, u"|,/,--,\\"},
      {282, u"Для запуска приложения требуется WINDOWS NT версии 4 или выше."},
      {428, u"<Профиль командной строки>"},
      {311, u"ORVEX уже выполнен в пределах выбранного интервала."},
      {386, u"Неправильный параметр командной строки: <ARGUMENT%s>"},
      {391, u"Путь к папке <PATH%s> неправильный."},
      {390, u"Доступ к папке <DIRECTORY%s> запрещен - ошибка <ERRORNUMBER%d>"},
      {501, u"Инфекция оперативной памяти произведена файлом "},
      {183, u"Сканировать"},
      {184, u"Вылечить"},
      {185, u"Выход"},
      {186, u"Справка"},
      {187, u"Стоп"},
      {193, u"Пауза"},
      {194, u"Продолжить"},
      {189, u"Антивирусная программа ORVEX"},
      {190, u"Версия: "},
      {124, u"Выберите диски или каталоги для сканирования и повторное действие."},
      {118, u"Диск"},
      {119, u"Тип"},
      {120, u"Подключено к"},
      {232, u"Папки и файлы"},
      {499, u"Имя"},
      {500, u"Вирус"},
      {392, u"Файл"},
      {427, u"Имя нового профиля"},
      {106, u"Все файлы (*.*)|*.*||"},
      {383, u"сканирование прервано пользователем!"},
      {191, u"Лог сканирования"},
      {310, u"Командная строка:"},
      {341, u"Сканирование оперативной памяти ..."},
      {340, u"Примечания:"},
      {496, u"Обнаружено проникновение. Смотри лог сканирования для получения детальной информации."},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(0, c.id), c.text) << c.id;
}

TEST(ScannerStrings, EveryNamedIdHasAText) {
  // These ids are only checked for having some text; the wording is left open. EXPECT keeps the
  // loop going, so one run names every id that lacks a text.
  const int ids[] = {101,  102,  104,  107,  130,  131,  144,  145,  169,  176,  177,  178,  179,
                     180,  181,  182,  188,  192,  195,  196,  239,  312,  315,  316,  317,  318,
                     319,  333,  334,  335,  337,  339,  342,  343,  344,  345,  347,  348,  351,
                     378,  379,  380,  381,  382,  384,  385,  400,  401,  402,  403,  404,  405,
                     418,  420,  421,  422,  423,  424,  425,  426,  429,  430,  431,  432,  433,
                     434,  497,  498,  3412, 3413, 3414, 3415, 3416, 3417, 3418, 3419, 3455, 3456,
                     4048, 4049, 4080};
  for (int id : ids) EXPECT_FALSE(Load(0, id).empty()) << id;
}

// The chain and the instance are process-wide: each test starts from a
// fresh process's, whatever an earlier test pushed or set.
class ResourceChain : public ::testing::Test {
 protected:
  void SetUp() override { ResetResourceChainForTesting(); }
};
// Adds nothing but a name for the group; the reset is inherited.
class ResourceInstance : public ResourceChain {};

TEST_F(ResourceChain, LanguageLibraryWinsOverTheProgram) {
  HMODULE program = win::GetModuleHandleW(nullptr);
  HMODULE lang = LoadLanguageLibrary();
  ASSERT_NE(program, 0u);
  ASSERT_NE(lang, 0u);
  // The order matters: the library is pushed after the program, so it is searched first.
  PushResourceModule(program);
  PushResourceModule(lang);
  EXPECT_EQ(FindResourceModule(StringBlock(3520), RT_STRING), lang);
  // The program has another text for this id, "Невозможно найти файл ORVEX.000.", so the wording
  // shows which module answered. The same goes for 183.
  EXPECT_EQ(LoadThroughChain(3520), u"Файл ORVEX.000 отсутствует.");
  EXPECT_EQ(LoadThroughChain(183), u"Начать сканирование");
  // Blocks the library lacks still come from the program.
  EXPECT_EQ(FindResourceModule(StringBlock(3412), RT_STRING), program);
  EXPECT_EQ(LoadThroughChain(3412), u"Файлы");
  // A dialog in both: the module pushed last.
  EXPECT_EQ(FindResourceModule(MAKEINTRESOURCEW(3435), RT_DIALOG), lang);
  // A resource that none of the pushed modules has gives 0.
  EXPECT_EQ(FindResourceModule(MAKEINTRESOURCEW(9999), RT_DIALOG), 0u);
}

TEST_F(ResourceChain, SevenSlotsNewestFirst) {
  HMODULE lang = LoadLanguageLibrary();
  HMODULE empty = EmptyModule();
  ASSERT_NE(lang, 0u);
  ASSERT_NE(empty, 0u);
  PushResourceModule(0);  // ignored
  // Has room for a closing zero: index 7 stays 0 even when seven modules are held.
  HMODULE slots[kResourceChainSlots];
  GetResourceChain(slots);
  EXPECT_EQ(slots[0], 0u);

  PushResourceModule(lang);
  // With these six the chain is full, and the library, pushed first, has moved to the last place
  // at index 6. It is still found, because the modules before it hold no resources.
  for (int i = 0; i < 6; ++i) PushResourceModule(empty);
  GetResourceChain(slots);
  EXPECT_EQ(slots[6], lang);
  EXPECT_EQ(slots[7], 0u);
  EXPECT_EQ(FindResourceModule(StringBlock(3520), RT_STRING), lang);

  // The eighth push drops the oldest, which is no longer searched.
  PushResourceModule(empty);
  GetResourceChain(slots);
  for (int i = 0; i < kResourceChainModules; ++i) EXPECT_EQ(slots[i], empty) << i;
  EXPECT_EQ(slots[7], 0u);
  // The library is still loaded, but it has left the chain and the search no longer reaches it.
  EXPECT_EQ(FindResourceModule(StringBlock(3520), RT_STRING), 0u);
}

TEST_F(ResourceInstance, FirstSettingHolds) {
  EXPECT_EQ(GetResourceInstance(), 0u);
  HMODULE lang = LoadLanguageLibrary();
  ASSERT_NE(lang, 0u);
  SetResourceInstance(lang);
  // Has no effect: once an instance is set, a later call does not replace it.
  SetResourceInstance(win::GetModuleHandleW(nullptr));
  EXPECT_EQ(GetResourceInstance(), lang);
  WCHAR buffer[64];
  EXPECT_EQ(LoadModuleString(3520, buffer, 64), 1);
  EXPECT_EQ(std::u16string(buffer), u"Файл ORVEX.000 отсутствует.");
  // LoadModuleString reads only the instance set above. The program has this text, but there is no
  // fallback to it as in the chain, and the buffer is emptied.
  EXPECT_EQ(LoadModuleString(3412, buffer, 64), 0);  // not in the library
  EXPECT_EQ(buffer[0], 0);
}

// Each deliverable keeps its own resource instance and texts.
TEST_F(ResourceInstance, EachModuleStateHasItsOwn) {
  // Declared outside the scope below, so it outlives both the scope and the threads that use it,
  // and can be inspected at the end.
  win::ModuleState plugin;
  const HMODULE program = GetResourceInstance();  // none: the fixture starts afresh
  HMODULE lang = LoadLanguageLibrary();
  ASSERT_NE(lang, 0u);
  {
    // Makes plugin the current state until the block ends. The instance is 0 at first, although a
    // program instance might be set, because each state has its own.
    win::ModuleStateScope scope(&plugin);
    EXPECT_EQ(GetResourceInstance(), 0u);
    SetResourceInstance(lang);
    WCHAR buffer[64];
    EXPECT_EQ(LoadModuleString(3520, buffer, 64), 1);
    EXPECT_EQ(std::u16string(buffer), u"Файл ORVEX.000 отсутствует.");
    // Scopes nest, and a thread of its own starts in the program's state.
    {
      // A null state stands for the program's. When this inner scope ends, plugin is current
      // again.
      win::ModuleStateScope inner(nullptr);
      EXPECT_EQ(win::CurrentModuleState(), win::ProgramModuleState());
    }
    EXPECT_EQ(win::CurrentModuleState(), &plugin);
    // A thread of the layer starts in its creator's state; another in the
    // program's.
    HMODULE on_thread = 1;
    // Starts from 1, which is no expected result, so a thread that never ran would show. The join
    // comes before the value is read.
    std::thread([&] { on_thread = GetResourceInstance(); }).join();
    EXPECT_EQ(on_thread, program);
    // The thread function must be a lambda without captures to convert to a plain function
    // pointer, so it cannot reach a local variable; a static needs no capture.
    static HMODULE s_on_layer_thread;
    s_on_layer_thread = 1;
    win::HANDLE thread = win::CreateThread(
        nullptr, 0, [](void*) -> win::DWORD {
          s_on_layer_thread = GetResourceInstance();
          return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, 0u);
    // The thread has to finish before its result is compared.
    win::WaitForSingleObject(thread, win::INFINITE);
    win::CloseHandle(thread);
    EXPECT_EQ(s_on_layer_thread, lang);
  }
  EXPECT_EQ(GetResourceInstance(), program);
  // The library set inside the scope stays with plugin and did not reach the program's state.
  EXPECT_EQ(plugin.resource_instance, lang);
}

TEST(LoadResourceString, EmptyIdMissingAndCut) {
  // The capacity includes the terminator: 12 takes the 11 characters of "Невозможно " and a zero.
  // The result tells whether the string exists, not whether it fitted, so a cut text still gives
  // 1. Capacity 0 gives 0 and leaves the buffer alone, while a missing id empties it.
  struct Case {
    int id;
    int capacity;
    int result;
    std::u16string text;  // what the buffer holds; "?" untouched
  } cases[] = {
      {kEmptyStringId, 5, 1, u""},
      {kEmptyStringId, 1, 1, u""},
      {kEmptyStringId, 0, 0, u"?"},
      {3520, 0, 0, u"?"},
      {3520, 12, 1, u"Невозможно "},
      {3520, 1, 1, u""},  // the text exists, none of it fits
      {4711, 10, 0, u""},  // no such string
  };
  for (const Case& c : cases) {
    // The rest of the array is zero, so an untouched buffer reads as "?".
    WCHAR buffer[64] = {u'?', 0};
    EXPECT_EQ(LoadResourceString(0, c.id, buffer, c.capacity), c.result) << c.id << " " << c.capacity;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.id << " " << c.capacity;
  }
}

TEST(LoadResourceStringAlloc, ReturnsWholeStringsOfEveryLength) {
  // Ids above 9000 hold a text of id minus 9000 characters: 9254 has 254. The lengths lie just
  // below 256 and on both sides of 512, sizes at which a buffer would typically run out.
  struct Case {
    int id;
    std::size_t length;
  } cases[] = {{kEmptyStringId, 0}, {4711, 0}, {9001, 1},   {9253, 253}, {9254, 254},
               {9255, 255},         {9511, 511}, {9512, 512}, {9700, 700}};
  for (const Case& c : cases) {
    // The caller owns the result and releases it with std::free. An empty or missing string also
    // comes back as an allocated empty text, not as null.
    WCHAR* text = LoadResourceStringAlloc(0, c.id);
    ASSERT_NE(text, nullptr) << c.id;
    std::u16string s(text);
    EXPECT_EQ(s.size(), c.length) << c.id;
    if (c.length >= 10) {
      EXPECT_EQ(s.substr(0, 10), u"абвгдежзий") << c.id;
    }
    std::free(text);
  }
}

}  // namespace
