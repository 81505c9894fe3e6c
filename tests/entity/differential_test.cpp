// Compares the entity rules with Python's `re` running the same patterns on a
// few thousand generated selections. The generator is seeded, so every run
// checks the same texts.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "entity/content_kind.h"
#include "entity/entities.h"
#include "entity/entity_patterns.h"

namespace nimbrel {
namespace {

using Pool = std::vector<std::string>;

// Builds random selections from fragments that match the entity rules or just miss them. All
// choices draw from the one random engine, so adding a draw or changing a pool's size shifts the
// texts generated after it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Joins one to six fragments with separators. Now and then glue is put directly against a
  // fragment, so that a match has to begin or end beside a letter, digit or mark.
  std::string text() {
    std::string out;
    if (chance(8)) out += pick(kSeparators);
    const int fragments = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < fragments; ++i) {
      if (i > 0) out += pick(kSeparators);
      if (chance(10)) out += pick(kGlue);
      out += fragment();
      if (chance(10)) out += pick(kGlue);
    }
    if (chance(8)) out += pick(kSeparators);
    return out;
  }

 private:
  bool chance(unsigned one_in) { return rng_() % one_in == 0; }
  // Returns a reference into the pool, which must not be empty. Callers often pass a temporary
  // pool that dies at the end of the full expression, so the result has to be copied or joined
  // there and not kept as a reference.
  const std::string& pick(const Pool& pool) { return pool[rng_() % pool.size()]; }

  // Digits of one script, chosen per number: ASCII, fullwidth, Arabic-Indic,
  // Devanagari or Bengali.
  std::string number(int min_digits, int max_digits) {
    static const std::vector<Pool> kScripts = {
        {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
        {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"},
        {"٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"},
        {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"},
        {"০", "১", "২", "৩", "৪", "৫", "৬", "৭", "৮", "৯"},
    };
    // Half the numbers are ASCII outright and the rest choose among all five scripts, ASCII
    // included, so about 60 percent end up ASCII. A date calls this once per part and can
    // therefore mix scripts.
    const Pool& digits = chance(2) ? kScripts[0] : pick_script(kScripts);
    // Both bounds are included: number(2, 3) gives two or three digits.
    const int n = min_digits + static_cast<int>(rng_() % (max_digits - min_digits + 1));
    std::string out;
    for (int i = 0; i < n; ++i) out += pick(digits);
    return out;
  }
  const Pool& pick_script(const std::vector<Pool>& scripts) { return scripts[rng_() % scripts.size()]; }

  std::string url() {
    // Near misses such as "http:/" stand beside valid schemes. The long s in the last one folds to
    // a plain s under Unicode case-insensitive matching, a place where regex engines can differ.
    return pick({"http://", "https://", "HTTP://", "HtTpS://", "ftp://", "http:/", "https//",
                 "httpſ://"}) +
           pick({"example.com", "sub.ex-ample.org", "localhost:8080", "münchen.de", "例子.测试",
                 "192.168.0.1"}) +
           pick({"", "/", "/a/b?q=1&r=2", "/path_(x)", "/x#frag", "/ü/ñ", "/a|b", "/a\\b", "/{x}",
                 "/a^b", "/a\"b", "/a<b>", "/a`b", "/[1]", "/a\u00a0b", "/a\u3000b"});
  }
  std::string email() {
    return pick({"bob", "first.last", "x_y%z+tag", "a-b", "ü", "Ann"}) + "@" +
           pick({"example.com", "mail.ex-ample.co.uk", "x.y", "host.c", "host.co1", "a..b.com",
                 "dömain.de"});
  }
  std::string unix_path() {
    return pick({"/usr/bin/env", "/home/bob/", "/etc", "/a/b/c.txt", "//double", "/tmp/my file.txt",
                 "/ünï/cödé/x", "./rel/path/x", "~/x/y", "/var/log/", "/1/2/2024"});
  }
  std::string windows_path() {
    return pick({"C:\\Users\\bob\\report.txt", "d:\\", "Z:\\a b\\c", "C:/Users/bob",
                 "C:\\path\\with|bar", "C:\\x\\\"quoted\"", "c:\\über\\ß.txt", "C:\\a^b[1]",
                 "E:\\dir\\", "1:\\x"});
  }
  std::string date() {
    // Three shapes: year first with dashes, slashes, and month names. The digit ranges reach past
    // usual dates, as in a three-digit day, to test where a match must stop or fail.
    switch (rng_() % 3) {
      case 0: return number(4, 4) + "-" + number(2, 2) + "-" + number(2, 3);
      case 1: return number(1, 3) + "/" + number(1, 2) + "/" + number(2, 5);
      default:
        return pick({"Jan", "January", "Feb", "Sept", "Mayday", "march", "Dec", "Octo", "Jun."}) +
               pick({" ", "  ", "\u00a0"}) + number(1, 2) + pick({",", "", ",,"}) +
               pick({" ", "\u00a0", ""}) + number(3, 5);
    }
  }
  std::string price() {
    if (chance(2)) {
      return pick({"$", "£", "€", "¥", "₹"}) + pick(kSpaces) + number(1, 4) +
             pick({"", ",000", ".50", "..", ",5.", ".", ""});
    }
    return number(1, 5) + pick({"", ".99", ",000"}) + pick(kSpaces) +
           pick({"USD", "EUR", "GBP", "JPY", "usd", "CHF", "EURO"});
  }
  std::string code() {
    // Entries such as "gif(", "x_if(" and "éif (" test the word boundary before "if"; the last one
    // needs é to count as a word character.
    return pick({"fn main()", "def foo():", "class Foo", "import os", "#include <x>", "var x",
                 "let y", "const z", "function f()", "if (x)", "if(x)", "elif(x)", "gif(",
                 "if\u00a0(", "classic ", "subclass x", "redefine", "x_if(", "éif ("});
  }

  std::string fragment() {
    // Seven kinds get one chance in nine each; plain words take the remaining two.
    switch (rng_() % 9) {
      case 0: return url();
      case 1: return email();
      case 2: return unix_path();
      case 3: return windows_path();
      case 4: return date();
      case 5: return price();
      case 6: return code();
      default: return pick(kWords);
    }
  }

  std::mt19937 rng_;
  const Pool kSpaces = {"", " ", "\u00a0", "\u2009", "\t", "\u3000", "\u202f", "\u0085", "\u200b"};
  // The empty string lets two fragments touch. The zero-width space looks like a blank but isn't
  // whitespace to Python's `re`.
  const Pool kSeparators = {" ",  "  ",   "\n",     "\r\n",   "\t",     "\u00a0", "\u202f",
                            "\u3000", "\u0085", "\u2028", ", ", ". ",    "(",      ")",
                            "<",    ">",    "\"",     "'",      "|",      "",       "\u200b"};
  const Pool kGlue = {"x", "_", "é", "e\u0301", "7", "٣", "日", "-", "."};
  const Pool kWords = {"hello", "world",   "naïve", "日本語", "Ünïcödé", "123", "a|b", "|",
                       "x_y",   "—",       "May",   "if",     "price:",  "on",  "at",  "€"};
};

// Counts UTF-8 characters before the part by skipping continuation bytes, because Python reports
// offsets in characters: in "ü x" the x is at byte 3 but offset 2. The part must be a view into
// the same buffer as the text, since the loop compares their addresses.
std::size_t char_offset(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (const char* p = text.data(); p < part.data(); ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++count;
  }
  return count;
}

struct Named {
  EntityPattern pattern;
  const char* name;
};
constexpr Named kPatterns[] = {
    {EntityPattern::Url, "url"},       {EntityPattern::Email, "email"},
    {EntityPattern::Date, "date"},     {EntityPattern::FilePath, "file_path"},
    {EntityPattern::Price, "price"},   {EntityPattern::Code, "code"},
};

TEST(EntityDifferential, AgreesWithPythonReOnGeneratedSelections) {
  Generator generator(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) texts.push_back(generator.text());

  nlohmann::json request;
  // Pattern sources come from the tested code itself, so both engines run the same expressions.
  for (const auto& p : kPatterns) request["patterns"][p.name] = entity_pattern_source(p.pattern);
  request["texts"] = texts;

  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs going on at the same time from sharing files.
  const auto stem = "nimbrel-entity-" + std::to_string(::getpid());
  const auto in_path = dir / (stem + "-in.json");
  const auto out_path = dir / (stem + "-out.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(in_path) << request.dump();
  const std::string command = std::string("python3 '") + NIMBREL_RE_ORACLE + "' '" +
                              in_path.string() + "' '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  // Removed before the status check, so a failed run doesn't leave the input behind.
  std::filesystem::remove(in_path);
  ASSERT_EQ(status, 0) << "the Python oracle did not run: " << command;
  std::ifstream out_file(out_path);
  const auto expected = nlohmann::json::parse(out_file);
  std::filesystem::remove(out_path);
  // Results are matched to texts by index below, so the two lists must be equally long.
  ASSERT_EQ(expected.size(), texts.size());

  // The generator must reach every entity type, or the comparison proves little.
  std::map<std::string, int> types_expected;
  for (const auto& want : expected) {
    if (!want["entity"].is_null()) ++types_expected[want["entity"][0].get<std::string>()];
  }
  for (const char* type : {"url", "email", "date", "file_path", "price"}) {
    // A type that never occurred is inserted with a count of 0 by the lookup and fails here.
    EXPECT_GE(types_expected[type], 100) << type;
  }

  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const auto& want = expected[i];
    SCOPED_TRACE(nlohmann::json(text).dump());
    for (const auto& p : kPatterns) {
      const auto got = find_entity_pattern(p.pattern, text);
      const auto& m = want["matches"][p.name];
      // A match is null or a pair of offset and matched text. Unexpected, missed and differing
      // matches are told apart so that the message says which it was.
      if (m.is_null()) {
        EXPECT_FALSE(got.has_value()) << p.name << " matched " << *got;
      } else if (!got) {
        ADD_FAILURE() << p.name << " missed " << m.dump();
      } else {
        EXPECT_EQ(*got, m[1].get<std::string>()) << p.name;
        // Equal text alone isn't enough, because the same text can occur twice in a selection.
        EXPECT_EQ(char_offset(text, *got), m[0].get<std::size_t>()) << p.name;
      }
    }
    const auto entity = detect_entities(text);
    if (want["entity"].is_null()) {
      EXPECT_FALSE(entity.has_value());
    } else if (!entity) {
      ADD_FAILURE() << "no entity, expected " << want["entity"].dump();
    } else {
      EXPECT_EQ(entity->type, want["entity"][0].get<std::string>());
      EXPECT_EQ(entity->value, want["entity"][1].get<std::string>());
    }
    EXPECT_EQ(content_type_name(classify_content(text)), want["kind"].get<std::string>());
    // HasFailure covers the whole test, so a type count that fell short above also ends this loop
    // after its first text.
    if (HasFailure()) break;  // one disagreement is enough to read
  }
}

}  // namespace
}  // namespace nimbrel
