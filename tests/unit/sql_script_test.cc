/*
 * Runs PlanScript on small scripts and compares the returned list of steps with the expected one,
 * so a missing, extra or reordered step fails as surely as a wrong text. Most scripts sit in one
 * table whose rows each become a test named after the row. Two separate tests build scripts by
 * repetition to probe the nesting limit. Nothing is sent to a database: a step is just a kind and
 * a text.
 */
#include "install/sql_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb {

// gtest finds this by argument-dependent lookup, which does not search an unnamed namespace, so it
// has to stay outside the one below.
void PrintTo(const ScriptStep& step, std::ostream* os) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators of
  // ScriptStep::Kind. A kind added there needs an entry here too, or the index runs past the
  // array.
  const char* kinds[] = {"Exec", "Commit", "CommitRetain", "Fail"};
  *os << kinds[static_cast<int>(step.kind)] << "(\"" << step.text << "\")";
}

namespace {

using Kind = ScriptStep::Kind;

ScriptStep Exec(std::string text) { return {Kind::kExecute, std::move(text)}; }
ScriptStep Fail(std::string text) { return {Kind::kFail, std::move(text)}; }
// Commit steps are expected with an empty text, so "COMMIT", "commit work" and "COMMIT AND CHAIN"
// must all give this same step.
const ScriptStep kCommit{Kind::kCommit, {}};
const ScriptStep kRetain{Kind::kCommitRetain, {}};

struct Case {
  const char* name;
  std::string script;
  std::vector<ScriptStep> steps;
};
// Prints the name alone, so a failure message is not filled with the script and its steps.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlanScriptTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanScriptTest, Steps) { EXPECT_EQ(PlanScript(GetParam().script), GetParam().steps); }

// A Fail step ends the expected list, while the steps planned before it stay: "SELECT 1; SET
// TERM;SELECT 2" gives SELECT 1 and the failure, never SELECT 2. Terminators match from left to
// right without overlap: with xyx set, "1xyxyxSELECT 2xyx" ends the first statement at the first
// xyx, and the leftover "yx" begins the next one.
const Case kCases[] = {
    // Terminators and the last statement.
    {"Terminators", "SELECT 1;\nSELECT 2;\n", {Exec("SELECT 1"), Exec("SELECT 2")}},
    {"LastStatementWithoutTerminator",
     "SELECT 1;\n  SELECT\n  2  \n",
     {Exec("SELECT 1"), Exec("SELECT\n  2")}},
    {"EmptyStatementsSkipped", ";; \n ;\n;", {}},
    {"EmptyScript", "", {}},
    // Comments stay in the text sent but do not make a statement.
    {"CommentOnlyStatementsSkipped", "/* a; b */;\n-- c;\n;\n/* d */ -- e", {}},
    {"CommentsKeptInStatement",
     "/* a; b */ SELECT 1 -- c; d\n, 2;",
     {Exec("/* a; b */ SELECT 1 -- c; d\n, 2")}},
    {"UnclosedBlockCommentRunsToEnd", "SELECT 1 /* ; SELECT 2", {Exec("SELECT 1 /* ; SELECT 2")}},
    {"QuoteInsideCommentIgnored",
     "/* it's */ SELECT 1; -- don't\nSELECT 2;",
     {Exec("/* it's */ SELECT 1"), Exec("-- don't\nSELECT 2")}},
    // Quotes hide terminators and comment markers, across lines.
    {"QuotesHideTerminators",
     "INSERT INTO t VALUES ('a;\nb', \"c;\");SELECT 2",
     {Exec("INSERT INTO t VALUES ('a;\nb', \"c;\")"), Exec("SELECT 2")}},
    {"QuotesHideComments",
     "SELECT '--;/*', \"*/;\"; SELECT 2",
     {Exec("SELECT '--;/*', \"*/;\""), Exec("SELECT 2")}},
    {"OtherQuoteKindInsideQuote",
     "SELECT \"it's;\"; SELECT 'say \"x;\"';",
     {Exec("SELECT \"it's;\""), Exec("SELECT 'say \"x;\"'")}},
    {"DoubledQuotes", "SELECT 'it''s;'; SELECT 2", {Exec("SELECT 'it''s;'"), Exec("SELECT 2")}},
    {"BackslashEscapedQuote",
     "SELECT 'it\\'s;', '\\\\'; SELECT 2",
     {Exec("SELECT 'it\\'s;', '\\\\'"), Exec("SELECT 2")}},
    {"UnclosedQuoteRunsToEnd", "SELECT 'a; SELECT 2", {Exec("SELECT 'a; SELECT 2")}},
    {"ColonsAreNotParameters",
     "SELECT :a, ':b' FROM t WHERE x=:c;",
     {Exec("SELECT :a, ':b' FROM t WHERE x=:c")}},
    // SET TERM.
    {"SetTerm",
     "SET TERM ^ ;\nCREATE PROCEDURE p() BEGIN SELECT 1; END^\nSET TERM ; ^\nSELECT 2;",
     {Exec("CREATE PROCEDURE p() BEGIN SELECT 1; END"), Exec("SELECT 2")}},
    {"SetTermLowerCaseLongTerminator",
     "set  term !! ;SELECT 1; SELECT 2!!SELECT 3!!",
     {Exec("SELECT 1; SELECT 2"), Exec("SELECT 3")}},
    {"SetTermWithComment", "SET TERM $ /* new */;SELECT 1$", {Exec("SELECT 1")}},
    {"SetTermHiddenInQuotesAndCommentsAndOverlapping",
     "SET TERM xyx ;SELECT 'xyx' /* xyx */ -- xyx\n, 1xyxyxSELECT 2xyx",
     {Exec("SELECT 'xyx' /* xyx */ -- xyx\n, 1"), Exec("yxSELECT 2")}},
    {"SetTermWithoutTerminator",
     "SELECT 1; SET TERM;SELECT 2",
     {Exec("SELECT 1"), Fail("SET TERM without a terminator")}},
    {"SetTermHonouredInSkippedSection",
     "#IFDEF X; SET TERM ^ ; CREATE PROCEDURE p() BEGIN SELECT 1; END^ SET TERM ; ^ #ENDIF;"
     "SELECT 2;",
     {Exec("SELECT 2")}},
    // Commits.
    {"Commits",
     "INSERT 1;COMMIT;commit work;Commit\tRetain;COMMIT AND CHAIN;",
     {Exec("INSERT 1"), kCommit, kCommit, kRetain, kCommit}},
    {"CommitHiddenByComments", "/* x */ COMMIT -- y\n;", {kCommit}},
    {"CommitPrefixIsNoDirective",
     "COMMITTED;COMMIT_RETAIN;",
     {Exec("COMMITTED"), Exec("COMMIT_RETAIN")}},
    {"NoAutomaticCommit", "INSERT 1;INSERT 2", {Exec("INSERT 1"), Exec("INSERT 2")}},
    // Defines and conditional sections.
    {"DefinesAndConditions",
     "#DEFINE a;#IFDEF A;SELECT 1;#ELSE;SELECT 2;#ENDIF;"
     "#undef A;#ifdef a;SELECT 3;#else;SELECT 4;#endif;"
     "#DEFINE b;#UNDEFINE B;#IFNDEF b;SELECT 5;#ENDIF;",
     {Exec("SELECT 1"), Exec("SELECT 4"), Exec("SELECT 5")}},
    {"SkippedSectionSkipsEverything",
     "#IFDEF X;#IFNDEF Y;SELECT 1;#ELSE;SELECT 2;#ENDIF;#DEFINE Z;COMMIT;#ENDIF;"
     "#IFDEF Z;SELECT 3;#ENDIF;SELECT 4",
     {Exec("SELECT 4")}},
    {"ElseInsideSkippedSectionStaysSkipped", "#IFDEF X;#IFDEF Y;#ELSE;SELECT 1;#ENDIF;#ENDIF;", {}},
    {"UnclosedSectionAtEnd", "#IFNDEF X;SELECT 1", {Exec("SELECT 1")}},
    {"ElseWithoutIfdef",
     "SELECT 1;#ELSE;SELECT 2",
     {Exec("SELECT 1"), Fail("#ELSE without #IFDEF")}},
    {"EndifWithoutIfdef", "#IFDEF A;#ENDIF;#ENDIF;SELECT 2", {Fail("#ENDIF without #IFDEF")}},
};

// gtest needs these suffixes to be unique and made of letters and digits, so a new row's name must
// be too.
INSTANTIATE_TEST_SUITE_P(Cases, PlanScriptTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// X is never defined, so the 255 conditions hold and SELECT 1 is reached. The 255 closing
// directives must then balance exactly, since one too many would add a Fail step.
TEST(PlanScript, NestingUpTo255LevelsWorks) {
  EXPECT_EQ(PlanScript(Repeat("#IFNDEF X;", 255) + "SELECT 1;" + Repeat("#ENDIF;", 255)),
            std::vector<ScriptStep>{Exec("SELECT 1")});
}

// Here the first #IFDEF X is already false, so the other 255 lie in a skipped section and must
// still count towards the limit. SELECT 1 comes before the failure and is kept.
TEST(PlanScript, NestingBeyond255LevelsFails) {
  // The parentheses keep the comma between the two steps from splitting the macro's arguments,
  // which braces alone do not prevent.
  EXPECT_EQ(PlanScript("SELECT 1;" + Repeat("#IFDEF X;", 256) + "SELECT 2;"),
            (std::vector<ScriptStep>{Exec("SELECT 1"), Fail("#IFDEF nesting limit reached")}));
}

}  // namespace
}  // namespace zb
