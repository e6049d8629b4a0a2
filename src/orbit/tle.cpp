// Two-line element sets. Each element line has 69 columns:
//   line 1: 1 NNNNNC IIIIIIII YYDDD.DDDDDDDD +.NNNNNNNN +NNNNN-N +NNNNN-N E NNNNC
//           (number, classification, designator, epoch, ndot/2, nddot/6, B*, type, element no.)
//   line 2: 2 NNNNN III.IIII RRR.RRRR EEEEEEE PPP.PPPP MMM.MMMM NN.NNNNNNNNRRRRRC
//           (number, inclination, node, eccentricity with its point implied, perigee, mean
//            anomaly, mean motion, revolution)
// Column 69 is the checksum: the sum of the digits of columns 1-68, a minus sign counting 1,
// modulo 10. Fields are read strictly by column, so a shifted line is refused, not misread.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orbit/orbit.h"

namespace satcon::orbit {

namespace {

constexpr int kLineLength = 69;

// Returns a view into the same characters, so the caller's text must outlive the result. A
// carriage return is cut from the end only, where a CRLF file leaves it. A line of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Columns first..last (1-based) of a line of at least `last` characters.
std::string_view columns(std::string_view line, int first, int last) {
  // Columns 3 to 7 become substr(2, 5). substr throws when its start lies past the end, so the
  // line must have passed check_line first.
  return line.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
}

// Reads fields out of one line that check_line has already cut to 69 columns. A field reader sets
// `out` and returns true, or fills the shared TleError through fail() and returns false, so the
// parser can leave at the first bad field. It keeps a view and a reference: the line's text and
// the error must outlive it.
class LineReader {
 public:
  LineReader(std::string_view line, int number, TleError& error)
      : line_(line), number_(number), error_(error) {}

  // The result is false in all cases, so a caller can write `return fail(...)`. The set's name,
  // put into the error earlier by parse_element_set, is left alone.
  bool fail(int column, std::string reason) {
    error_.line = number_;
    error_.column = column;
    error_.reason = std::move(reason);
    return false;
  }

  // An integer in columns first..last; blanks around it allowed, all blank reads `blank`.
  bool integer(int first, int last, const char* what, long& out, std::optional<long> blank = {}) {
    const std::string_view field = trim(columns(line_, first, last));
    if (field.empty() && blank) {
      out = *blank;
      return true;
    }
    const char* end = field.data() + field.size();
    const auto [p, ec] = std::from_chars(field.data(), end, out);
    // from_chars stops at the first character it cannot use, so p != end catches a field such as
    // "12 34". An empty field gets this far only when the caller gave no `blank`.
    if (field.empty() || ec != std::errc() || p != end)
      return fail(first, std::string(what) + " \"" + std::string(columns(line_, first, last)) +
                             "\" is not a whole number");
    return true;
  }

  // A decimal number ("98.7654", "-.00000084") in columns first..last.
  bool decimal(int first, int last, const char* what, double& out) {
    const std::string_view raw = columns(line_, first, last);
    const std::string_view field = trim(raw);
    // strtod alone would also take "1e5", "inf" or a number followed by other text, so the shape
    // is checked first: a sign only in front, at most one point, at least one digit.
    bool digits = false, point = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
      const char c = field[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits = true;
      } else if (c == '.' && !point) {
        point = true;
      } else if ((c == '-' || c == '+') && i == 0) {
      } else {
        // A second point, an inner sign or a foreign character clears the flag even after good
        // digits, so the one test below refuses "5-3" as well as an empty field.
        digits = false;
        break;
      }
    }
    if (!digits) return fail(first, std::string(what) + " \"" + std::string(raw) + "\" is not a number");
    // The view is not null-terminated where the field ends, so strtod gets a copy; on the line
    // itself it could run on into the next column.
    out = std::strtod(std::string(field).c_str(), nullptr);
    return true;
  }

  // A number with an implied leading point and an exponent: " 12345-3" is 0.12345e-3.
  bool exponent(int first, int last, const char* what, double& out) {
    const std::string_view raw = columns(line_, first, last);
    const std::string_view field = trim(raw);
    std::string_view body = field;
    double sign = 1;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
      if (body.front() == '-') sign = -1;
      body.remove_prefix(1);
    }
    const auto bad = [&] {
      return fail(first, std::string(what) + " \"" + std::string(raw) +
                             "\" is not a number of the form 12345-6");
    };
    // The last two characters are the exponent's sign and digit, and at least one mantissa digit
    // has to stand before them.
    if (body.size() < 3) return bad();
    const std::string_view mantissa = body.substr(0, body.size() - 2);
    const char exp_sign = body[body.size() - 2];
    const char exp_digit = body.back();
    if (exp_sign != '-' && exp_sign != '+') return bad();
    if (!std::isdigit(static_cast<unsigned char>(exp_digit))) return bad();
    for (char c : mantissa)
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    // For "-11606-4" the sign is -1, the mantissa "11606" reads as 0.11606 and the exponent is -4,
    // so the result is -0.11606e-4.
    const double m = std::strtod(("0." + std::string(mantissa)).c_str(), nullptr);
    const int e = (exp_sign == '-' ? -1 : 1) * (exp_digit - '0');
    out = sign * m * std::pow(10.0, e);
    return true;
  }

  // Both bounds are allowed values. `first` only places the error at the field's first column.
  bool in_range(int first, const char* what, double value, double low, double high) {
    if (value >= low && value <= high) return true;
    char text[160];
    std::snprintf(text, sizeof text, "%s %g is out of range (%g to %g)", what, value, low, high);
    return fail(first, text);
  }

 private:
  std::string_view line_;
  int number_;
  TleError& error_;
};

// Checks the line's length, number and (if asked) checksum; leaves the line cut to 69 columns.
bool check_line(std::string_view& line, int number, bool check_checksum, TleError& error) {
  const auto fail = [&](int column, std::string reason) {
    error.line = number;
    error.column = column;
    error.reason = std::move(reason);
    return false;
  };
  // Trailing blanks go before the length is measured, so a line from a CRLF file or one padded on
  // the right still counts 69. The caller's view stays cut.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.remove_suffix(1);
  // Tested before the length, so an empty or unrelated line is reported at column 1 and not as one
  // that ends too soon.
  if (line.empty() || line[0] != static_cast<char>('0' + number))
    return fail(1, "the line should begin with " + std::to_string(number));
  if (line.size() < kLineLength)
    return fail(static_cast<int>(line.size()) + 1,
                "the line ends after " + std::to_string(line.size()) + " characters; an element "
                "line has 69");
  if (line.size() > kLineLength) return fail(kLineLength + 1, "the line is longer than 69 characters");
  // An inner tab is refused here too: it is one character but can look like several columns.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7e)
      return fail(static_cast<int>(i) + 1, "the line holds a character that is not printable ASCII");
  }
  if (check_checksum) {
    // Letters, blanks, points and plus signs add nothing. Digits that sum to 201 together with two
    // minus signs give 203, so column 69 must hold 3.
    int sum = 0;
    for (int i = 0; i < kLineLength - 1; ++i) {
      const char c = line[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') sum += c - '0';
      if (c == '-') ++sum;
    }
    const char given = line[kLineLength - 1];
    if (given < '0' || given > '9')
      return fail(kLineLength, std::string("the checksum \"") + given + "\" is not a digit");
    if (given - '0' != sum % 10)
      return fail(kLineLength, std::string("the checksum is ") + given + ", the line's digits give " +
                                   std::to_string(sum % 10));
  }
  return true;
}

bool starts_element_line(std::string_view line, char number) {
  return line.size() >= 2 && line[0] == number && line[1] == ' ';
}

}  // namespace

std::string ElementSet::label() const {
  if (!name.empty()) return name;
  return "catalog number " + std::to_string(catalog_number);
}

std::string TleError::message() const {
  std::string m = "element set";
  if (!set.empty()) m += " " + set;
  if (text_line > 0) m += " (text line " + std::to_string(text_line) + ")";
  if (line > 0) m += ", line " + std::to_string(line);
  if (column > 0) m += ", column " + std::to_string(column);
  return m + ": " + reason;
}

// Fields are read in order into a local set, which moves to `out` only after the last one has
// passed, so a failed parse leaves `out` as it was. The lines are views passed by value:
// check_line cuts these copies, not the caller's.
bool parse_element_set(std::string_view name, std::string_view line1, std::string_view line2,
                       ElementSet& out, TleError& error, bool check_checksums) {
  ElementSet set;
  name = trim(name);
  // Space-Track's three-line form puts "0 " before the name.
  if (name.size() > 2 && name[0] == '0' && name[1] == ' ') name = trim(name.substr(2));
  set.name = std::string(name);
  // This also clears a text_line the caller had set, which is why read_tles sets it again after a
  // failure.
  error = TleError{};
  error.set = set.name;

  if (!check_line(line1, 1, check_checksums, error)) return false;
  LineReader l1(line1, 1, error);
  long number = 0;
  if (!l1.integer(3, 7, "the catalog number", number)) return false;
  set.catalog_number = static_cast<int>(number);
  // A set without a name goes by its catalog number in later errors, and that number is known only
  // from here on.
  if (error.set.empty()) error.set = set.label();

  long year = 0;
  if (!l1.integer(19, 20, "the epoch year", year)) return false;
  // Two digits cover 1957 to 2056: 57 gives 1957, 56 gives 2056.
  set.epoch_year = static_cast<int>(year < 57 ? 2000 + year : 1900 + year);
  if (!l1.decimal(21, 32, "the epoch day", set.epoch_days)) return false;
  // Day 1.0 is the start of 1 January; day 366 of a leap year runs up to 367.
  if (!l1.in_range(21, "the epoch day", set.epoch_days, 1.0, 367.0)) return false;
  // Kept as printed: the line carries half the first derivative and a sixth of the second, and no
  // factor is taken out here.
  if (!l1.decimal(34, 43, "the first derivative of the mean motion", set.ndot)) return false;
  if (!l1.exponent(45, 52, "the second derivative of the mean motion", set.nddot)) return false;
  if (!l1.exponent(54, 61, "the drag term B*", set.bstar)) return false;
  long element = 0;  // checked, not used
  if (!l1.integer(65, 68, "the element set number", element, 0)) return false;

  if (!check_line(line2, 2, check_checksums, error)) return false;
  LineReader l2(line2, 2, error);
  long number2 = 0;
  if (!l2.integer(3, 7, "the catalog number", number2)) return false;
  if (number2 != number)
    return l2.fail(3, "the catalog number " + std::to_string(number2) +
                          " differs from line 1's " + std::to_string(number));
  if (!l2.decimal(9, 16, "the inclination", set.inclination)) return false;
  if (!l2.in_range(9, "the inclination", set.inclination, 0, 180)) return false;
  if (!l2.decimal(18, 25, "the right ascension of the node", set.raan)) return false;
  if (!l2.in_range(18, "the right ascension of the node", set.raan, 0, 360)) return false;
  const std::string_view ecc = columns(line2, 27, 33);
  for (char c : ecc)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ')
      return l2.fail(27, "the eccentricity \"" + std::string(ecc) + "\" is not seven digits");
  // The decimal point is implied, so "0006703" reads as 0.0006703.
  set.eccentricity = std::strtod(("0." + std::string(trim(ecc))).c_str(), nullptr);
  if (!l2.decimal(35, 42, "the argument of perigee", set.arg_perigee)) return false;
  if (!l2.in_range(35, "the argument of perigee", set.arg_perigee, 0, 360)) return false;
  if (!l2.decimal(44, 51, "the mean anomaly", set.mean_anomaly)) return false;
  if (!l2.in_range(44, "the mean anomaly", set.mean_anomaly, 0, 360)) return false;
  if (!l2.decimal(53, 63, "the mean motion", set.mean_motion)) return false;
  // Zero must be refused as well as negative values. Whatever enters this branch lies outside
  // 0.001 to 20, so in_range here writes the message and returns false.
  if (!(set.mean_motion > 0) || set.mean_motion > 20)
    return l2.in_range(53, "the mean motion (revolutions a day)", set.mean_motion, 1e-3, 20);
  long revolution = 0;
  if (!l2.integer(64, 68, "the revolution number", revolution, 0)) return false;
  set.revolution = revolution;

  out = std::move(set);
  error = TleError{};
  return true;
}

// Splits the text into non-blank lines, then walks them set by set. A broken set adds one error
// and the walk resumes at a later set, so good sets around it are still returned.
TleText read_tles(std::string_view text) {
  std::vector<std::string_view> lines;
  std::vector<int> numbers;  // each kept line's number in the text
  int line_number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_number;
    // Blank lines are dropped, but the count has already moved on, so the numbers in errors match
    // the text as the user sees it.
    if (trim(line).empty()) continue;
    lines.push_back(line);
    numbers.push_back(line_number);
  }

  TleText result;
  const std::size_t n = lines.size();
  // After a broken set, go on at the next line 1 that has its line 2 (and at its name line, if
  // it has one): a stray line 1 of the broken set gives no second error.
  const auto resync = [&](std::size_t from) {
    std::size_t k = from;
    while (k < n && !(starts_element_line(lines[k], '1') && k + 1 < n &&
                      starts_element_line(lines[k + 1], '2')))
      ++k;
    if (k < n && k > from && !starts_element_line(lines[k - 1], '2')) return k - 1;
    return k;
  };
  std::size_t i = 0;
  while (i < n) {
    TleError error;
    error.text_line = numbers[i];
    std::string_view name;
    std::size_t l1 = i;
    if (!starts_element_line(lines[i], '1')) {
      name = lines[i];
      l1 = i + 1;
      error.set = std::string(trim(name));
    }
    if (l1 >= n || !starts_element_line(lines[l1], '1')) {
      error.line = 1;
      error.column = 1;
      error.reason = l1 >= n ? "line 1 is missing at the end of the text"
                             : "line 1 should follow" + std::string(l1 > i ? " the name" : "") +
                                   ", but text line " + std::to_string(numbers[l1]) +
                                   " does not begin with \"1 \"";
      result.errors.push_back(std::move(error));
      i = resync(l1 > i ? l1 : i + 1);
      continue;
    }
    const std::size_t l2 = l1 + 1;
    // With no line left, an empty view is passed and check_line refuses it as a line that does not
    // begin with 2.
    const std::string_view second = l2 < n ? lines[l2] : std::string_view();
    ElementSet set;
    if (!parse_element_set(name, lines[l1], second, set, error)) {
      error.text_line = numbers[i];
      result.errors.push_back(std::move(error));
      // A line 2 that is there but broken belongs to this set; a missing one does not.
      i = resync(l2 < n && starts_element_line(lines[l2], '2') ? l2 + 1 : l1 + 1);
      continue;
    }
    // Fields can be in range one by one and still describe an orbit SGP4 cannot start from, so the
    // set is tried at its epoch before it is kept.
    const Orbit orbit(set);
    if (orbit.epoch_error() != kSgp4Ok) {
      error.set = set.label();
      error.text_line = numbers[i];
      error.reason = std::string("SGP4 refuses it at its epoch: ") + sgp4_error_text(orbit.epoch_error());
      result.errors.push_back(std::move(error));
    } else {
      result.sets.push_back(std::move(set));
    }
    // Both lines have been used, whether the set was kept or refused by SGP4.
    i = l2 + 1;
  }
  return result;
}

}  // namespace satcon::orbit
