/*
 * Turns dates, times and two number separators into Russian text, whatever locale id the caller
 * passes. The date and time calls take the given SYSTEMTIME or the local time, check it, choose a
 * picture and let Expand replace its fields; CopyOut then delivers the text or the size needed.
 * Name tables are indexed straight from the date's fields, so the check must come before the
 * expansion. Nothing is kept between calls.
 */
#include "platform/locale.h"

#include <string>

#include "platform/errors.h"
#include "platform/timeapi.h"

namespace win {

namespace {

const char16_t* const kMonths[12] = {u"Январь", u"Февраль", u"Март",     u"Апрель",  u"Май",    u"Июнь",
                                     u"Июль",   u"Август",  u"Сентябрь", u"Октябрь", u"Ноябрь", u"Декабрь"};
// Used after a day number, as in "5 марта"; a month standing alone takes the nominative from
// kMonths.
const char16_t* const kMonthsGenitive[12] = {u"января", u"февраля", u"марта",    u"апреля",  u"мая",    u"июня",
                                             u"июля",   u"августа", u"сентября", u"октября", u"ноября", u"декабря"};
const char16_t* const kMonthsShort[12] = {u"янв", u"фев", u"мар", u"апр", u"май", u"июн",
                                          u"июл", u"авг", u"сен", u"окт", u"ноя", u"дек"};
// Index 0 is Sunday, matching what DayOfWeek returns.
const char16_t* const kDays[7] = {u"воскресенье", u"понедельник", u"вторник", u"среда",
                                  u"четверг",     u"пятница",     u"суббота"};
const char16_t* const kDaysShort[7] = {u"Вс", u"Пн", u"Вт", u"Ср", u"Чт", u"Пт", u"Сб"};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Keeps month and day in range for the table lookups in Expand. 29 February passes for 2000 but
// not for 1900, a century year not divisible by 400. The wDayOfWeek member is not looked at.
bool ValidDate(const SYSTEMTIME& t) {
  static const int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  int days = kDaysIn[t.wMonth - 1] + (t.wMonth == 2 && IsLeap(t.wYear) ? 1 : 0);
  return t.wDay <= days;
}

// January and February count as part of the year before, so a leap day falls at the end of the
// counted year. For 1 March 2024: 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, Friday.
int DayOfWeek(int year, int month, int day) {
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) --year;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

std::u16string Number(unsigned value, int width) {
  std::u16string text;
  // The body runs before the test, so zero still gives one digit. The width is a minimum: 12 at
  // width 1 stays "12".
  do text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10)); while (value /= 10);
  while (static_cast<int>(text.size()) < width) text.insert(text.begin(), u'0');
  return text;
}

// Expands one picture; `date` picks which letters are fields.
std::u16string Expand(std::u16string_view picture, const SYSTEMTIME& t, bool date) {
  std::u16string out;
  // Set by "d" or "dd" only, and only for months further right: "d MMMM" takes the genitive, while
  // "MMMM d" and "dddd MMMM" take the nominative.
  bool day_seen = false;
  for (std::size_t i = 0; i < picture.size();) {
    char16_t c = picture[i];
    if (c == u'\'') {
      // Quoted text; two quotes stand for one, inside or outside.
      ++i;
      if (i < picture.size() && picture[i] == u'\'') {
        out += u'\'';
        ++i;
        continue;
      }
      // A quotation left open runs to the end of the picture.
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            out += u'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += picture[i++];
      }
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    bool field = date ? (c == u'd' || c == u'M' || c == u'y' || c == u'g')
                      : (c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't');
    // Letters of the other kind are plain text too: an "H" in a date picture is copied as it is.
    if (!field) {
      out.append(picture.substr(i, run));
      i += run;
      continue;
    }
    switch (c) {
      case u'd':
        if (run <= 2) out += Number(t.wDay, static_cast<int>(run)), day_seen = true;
        else out += (run == 3 ? kDaysShort : kDays)[DayOfWeek(t.wYear, t.wMonth, t.wDay)];
        break;
      case u'M':
        if (run <= 2) out += Number(t.wMonth, static_cast<int>(run));
        else if (run == 3) out += kMonthsShort[t.wMonth - 1];
        else out += (day_seen ? kMonthsGenitive : kMonths)[t.wMonth - 1];
        break;
      case u'y':
        // For 2005, "y" gives "5" and "yy" gives "05"; three or more letters give the whole year.
        if (run <= 2) out += Number(t.wYear % 100, static_cast<int>(run));
        else out += Number(t.wYear, 4);
        break;
      case u'g': out += u"н.э."; break;
      // Hours 0 and 12 both show as 12, and 15 shows as 3.
      case u'h': out += Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, run >= 2 ? 2 : 1); break;
      case u'H': out += Number(t.wHour, run >= 2 ? 2 : 1); break;
      case u'm': out += Number(t.wMinute, run >= 2 ? 2 : 1); break;
      case u's': out += Number(t.wSecond, run >= 2 ? 2 : 1); break;
      case u't': break;  // the locale has no time marker
    }
    i += run;
  }
  return out;
}

// The count includes the terminator: "5 марта 2024 г." has 15 characters and answers 16. Size 0
// only measures and leaves the buffer alone; the callers have already refused negative sizes.
int CopyOut(const std::u16string& text, LPWSTR buffer, int size) {
  int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (!buffer || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  return needed;
}

}  // namespace

int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer, int size) {
  SYSTEMTIME t;
  if (date) t = *date;
  else GetLocalTime(&t);
  // The style flags choose a built-in picture, so they contradict a picture of the caller's own.
  if (size < 0 || !ValidDate(t) || (format && (flags & (DATE_SHORTDATE | DATE_LONGDATE)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string picture = format ? format : (flags & DATE_LONGDATE) ? u"d MMMM yyyy 'г.'" : u"dd.MM.yyyy";
  return CopyOut(Expand(picture, t, true), buffer, size);
}

int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int size) {
  SYSTEMTIME t;
  if (time) t = *time;
  else GetLocalTime(&t);
  // Only the time members are checked, because a time picture reads no date member.
  if (size < 0 || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string picture = format ? format : u"H:mm:ss";
  if (flags & TIME_FORCE24HOURFORMAT)
    for (char16_t& c : picture)
      if (c == u'h') c = u'H';
  // Dropping minutes or seconds takes the separator before them too.
  auto drop = [&](char16_t letter) {
    std::size_t at;
    // Each pass removes one run of the letter and everything back to the nearest field letter. In
    // "H:mm:ss" the seconds start at 5 and the colon at 4, so ":ss" goes and "H:mm" stays;
    // dropping the minutes then leaves "H".
    while ((at = picture.find(letter)) != std::u16string::npos) {
      std::size_t begin = at, end = at;
      while (end < picture.size() && picture[end] == letter) ++end;
      while (begin > 0 && picture[begin - 1] != u'H' && picture[begin - 1] != u'h' && picture[begin - 1] != u'm' &&
             picture[begin - 1] != u's')
        --begin;
      picture.erase(begin, end - begin);
    }
  };
  if (flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS)) drop(u's');
  if (flags & TIME_NOMINUTESORSECONDS) drop(u'm');
  return CopyOut(Expand(picture, t, false), buffer, size);
}

int GetLocaleInfoW(LCID, DWORD type, LPWSTR buffer, int size) {
  const char16_t* text = nullptr;
  // The override flag is masked off since the texts are fixed and it changes nothing.
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SDECIMAL:
      text = u",";
      break;
    case LOCALE_STHOUSAND:
      text = u"\u00A0";
      break;
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
  const int needed = static_cast<int>(std::char_traits<char16_t>::length(text)) + 1;
  if (size == 0) return needed;
  if (!buffer || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The length copied counts the terminator, so none is added afterwards.
  std::char_traits<char16_t>::copy(buffer, text, static_cast<std::size_t>(needed));
  return needed;
}

}  // namespace win
