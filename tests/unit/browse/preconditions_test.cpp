#include "browse/preconditions.h"
#include "support/case_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::browse {
namespace {

using ::mossgate::testing::PrintTo;

constexpr std::int64_t kNow = 1797292800;       // Tue, 15 Dec 2026 00:00:00 GMT
constexpr std::int64_t kModified = 1709618828;  // Tue, 05 Mar 2024 06:07:08 GMT
const std::string kAtModified = "Tue, 05 Mar 2024 06:07:08 GMT";
const std::string kBefore = "Tue, 05 Mar 2024 06:07:07 GMT";
const std::string kAfter = "Tue, 05 Mar 2024 06:07:09 GMT";
// The file's entity tag in these cases; the tags the cases send differ from it
// unless they say otherwise.
const std::string kTag = "\"803-1a2b-5-17b8c9e1d2f3a400-17b8c9e1d2f3a400\"";
const std::string kWeakTag = "W/" + kTag;

struct PreconditionCase {
  std::string name;
  std::string ifMatch, ifUnmodifiedSince, ifNoneMatch, ifModifiedSince;
  std::optional<std::int64_t> modified;
  Precondition want;
  std::string etag = kTag;  // the file's
};
class PreconditionTest : public ::testing::TestWithParam<PreconditionCase> {};

TEST_P(PreconditionTest, Evaluates) {
  const auto& c = GetParam();
  const ConditionalHeaders h{c.ifMatch, c.ifUnmodifiedSince, c.ifNoneMatch, c.ifModifiedSince};
  EXPECT_EQ(evaluatePreconditions(h, c.etag, c.modified, kNow), c.want);
}

using P = Precondition;
INSTANTIATE_TEST_SUITE_P(
    All, PreconditionTest,
    ::testing::Values(
        PreconditionCase{"NoHeaders", "", "", "", "", kModified, P::Proceed},
        PreconditionCase{"IfMatchStar", "*", "", "", "", kModified, P::Proceed},
        PreconditionCase{"IfMatchEntityTagFails", "\"abc\"", "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchWeakTagFails", "W/\"abc\"", "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchStarAfterTags", "\"a\", W/\"b\" , *", "", "", "", kModified, P::Proceed},
        PreconditionCase{"IfMatchStarAfterJunk", "junk, *", "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchOnlyCommas", " , ,", "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchUnclosedTag", "\"abc, *", "", "", "", kModified, P::Failed},
        // If-Match decides alone: If-Unmodified-Since is not consulted.
        PreconditionCase{"IfMatchStarOverridesUnmodifiedSince", "*", kBefore, "", "", kModified, P::Proceed},
        PreconditionCase{"UnmodifiedSinceLaterDate", "", kAfter, "", "", kModified, P::Proceed},
        PreconditionCase{"UnmodifiedSinceSameSecond", "", kAtModified, "", "", kModified, P::Proceed},
        PreconditionCase{"UnmodifiedSinceEarlierDate", "", kBefore, "", "", kModified, P::Failed},
        PreconditionCase{"UnmodifiedSinceUnparsable", "", "soon", "", "", kModified, P::Proceed},
        PreconditionCase{"UnmodifiedSinceUnknownTime", "", kBefore, "", "", std::nullopt, P::Proceed},
        PreconditionCase{"NoneMatchStar", "", "", "*", "", kModified, P::NotModified},
        PreconditionCase{"NoneMatchStarAfterTag", "", "", "\"x\", *", "", kModified, P::NotModified},
        PreconditionCase{"NoneMatchTag", "", "", "\"x\"", "", kModified, P::Proceed},
        // With If-None-Match present, If-Modified-Since has no say.
        PreconditionCase{"NoneMatchTagSilencesModifiedSince", "", "", "\"x\"", kAtModified, kModified, P::Proceed},
        PreconditionCase{"ModifiedSinceSameSecond", "", "", "", kAtModified, kModified, P::NotModified},
        PreconditionCase{"ModifiedSinceLaterDate", "", "", "", kAfter, kModified, P::NotModified},
        PreconditionCase{"ModifiedSinceEarlierDate", "", "", "", kBefore, kModified, P::Proceed},
        PreconditionCase{"ModifiedSinceRfc850", "", "", "", "Tuesday, 05-Mar-24 06:07:08 GMT", kModified, P::NotModified},
        PreconditionCase{"ModifiedSinceAsctime", "", "", "", "Tue Mar  5 06:07:08 2024", kModified, P::NotModified},
        PreconditionCase{"ModifiedSinceUnparsable", "", "", "", "not a date", kModified, P::Proceed},
        PreconditionCase{"ModifiedSinceUnknownTime", "", "", "", "Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt, P::Proceed},
        // A failed If-Match answers 412 before If-None-Match could give 304.
        PreconditionCase{"FailedMatchBeforeNotModified", "\"a\"", "", "*", "", kModified, P::Failed},
        PreconditionCase{"FailedUnmodifiedBeforeNotModified", "", kBefore, "", kAfter, kModified, P::Failed},
        PreconditionCase{"PassedMatchThenNotModified", "*", "", "*", "", kModified, P::NotModified},
        // The file's own tag: If-Match compares strongly, If-None-Match weakly.
        PreconditionCase{"IfMatchSameTag", kTag, "", "", "", kModified, P::Proceed},
        PreconditionCase{"IfMatchSameTagInList", "\"a\", " + kTag, "", "", "", kModified, P::Proceed},
        PreconditionCase{"IfMatchWeakFormOfTagFails", kWeakTag, "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchTagOfAnotherVersionFails", "\"803-1a2b-5-17b8c9e1d2f3a401-17b8c9e1d2f3a400\"", "",
                         "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchSameTagAfterJunkFails", "junk, " + kTag, "", "", "", kModified, P::Failed},
        PreconditionCase{"IfMatchSameTagOverridesUnmodifiedSince", kTag, kBefore, "", "", kModified, P::Proceed},
        PreconditionCase{"NoneMatchSameTag", "", "", kTag, "", kModified, P::NotModified},
        PreconditionCase{"NoneMatchWeakFormOfTag", "", "", kWeakTag, "", kModified, P::NotModified},
        PreconditionCase{"NoneMatchSameTagInList", "", "", "\"x\" ," + kTag, "", kModified, P::NotModified},
        // A changed file no longer matches, whatever If-Modified-Since says.
        PreconditionCase{"NoneMatchOtherTagBeatsModifiedSince", "", "", "\"x\"", kAfter, kModified, P::Proceed},
        PreconditionCase{"NoneMatchSameTagUnknownTime", "", "", kTag, "", std::nullopt, P::NotModified},
        PreconditionCase{"IfMatchFailsBeforeNoneMatchSameTag", "\"a\"", "", kTag, "", kModified, P::Failed},
        // Without a tag of its own the file matches no tag, only "*".
        PreconditionCase{"NoTagIfMatchTagFails", kTag, "", "", "", kModified, P::Failed, ""},
        PreconditionCase{"NoTagNoneMatchTagProceeds", "", "", kTag, "", kModified, P::Proceed, ""},
        PreconditionCase{"NoTagIfMatchStar", "*", "", "", "", kModified, P::Proceed, ""}),
    [](const auto& p) { return p.param.name; });

struct IfRangeCase {
  std::string name, ifRange;
  bool want;
  std::int64_t now = kNow;  // the reply's date
  std::string etag = kTag;  // the file's
};
class IfRangeTest : public ::testing::TestWithParam<IfRangeCase> {};

TEST_P(IfRangeTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(ifRangeAllows(c.ifRange, c.etag, kModified, c.now), c.want);
}

INSTANTIATE_TEST_SUITE_P(All, IfRangeTest,
                         ::testing::Values(IfRangeCase{"Absent", "", true},
                                           IfRangeCase{"SameSecond", kAtModified, true},
                                           IfRangeCase{"SameSecondAsctime", "Tue Mar  5 06:07:08 2024", true},
                                           IfRangeCase{"LaterDate", kAfter, false},
                                           IfRangeCase{"EarlierDate", kBefore, false},
                                           IfRangeCase{"EntityTag", "\"abc\"", false},
                                           IfRangeCase{"WeakEntityTag", "W/\"abc\"", false},
                                           IfRangeCase{"Star", "*", false},
                                           IfRangeCase{"Garbage", "whenever", false},
                                           IfRangeCase{"SameTag", kTag, true},
                                           IfRangeCase{"WeakFormOfSameTag", kWeakTag, false},
                                           IfRangeCase{"SameTagWithTrailingJunk", kTag + "x", false},
                                           IfRangeCase{"TwoTags", kTag + ", " + kTag, false},
                                           IfRangeCase{"TagWithoutTagOfItsOwn", kTag, false, kNow, ""},
                                           IfRangeCase{"EmptyTag", "\"\"", false, kNow, ""},
                                           // The date stands for one version only once its second is over.
                                           IfRangeCase{"SameDateOneSecondBeforeReply", kAtModified, true, kModified + 1},
                                           IfRangeCase{"SameDateInReplysSecond", kAtModified, false, kModified},
                                           IfRangeCase{"SameDateAfterReply", kAtModified, false, kModified - 5}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace mossgate::browse
