// The fast passes and trees built on demand against the straightforward versions, on generated
// event arrays of several shapes, hostile ones included.

#include "thread_builder/tests/thread_reference.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "thread_builder/tests/event_generator.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_forest.h"

namespace kivrel {
namespace {

using testing::GeneratorOptions;

// One generated input. The name and seed label failures through SCOPED_TRACE; the two flags choose
// a different generator in events_of, which then takes just the event count and seed from options.
struct Shape {
  const char* name;
  GeneratorOptions options;
  bool one_subject = false;  // orphans of one subject and one participant set over a year
  bool ties = false;         // orphans of few subjects and participant sets on a coarse time grid
};

// Gives 19 inputs: four shapes for each of four seeds, one single-subject array and two with ties.
// The seeds are fixed so that a failure can be run again.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    out.push_back({"mixed", {.events = 1500, .seed = seed}});
    out.push_back({"hostile", {.events = 1500, .seed = seed, .hostile = true}});
    // Few subjects, few people and short gaps: large heuristic groups full of near ties.
    out.push_back({"crowded heuristic",
                   {.events = 800,
                    .seed = seed,
                    .base_subjects = 3,
                    .people = 4,
                    .span_days = 30,
                    .in_reply_to_share = 0.1,
                    .conversation_index_share = 0.1,
                    .max_gap_hours = 20,
                    .hostile = seed % 2 == 0}});
    out.push_back({"conversation index",
                   {.events = 1200,
                    .seed = seed,
                    .in_reply_to_share = 0.0,
                    .conversation_index_share = 0.9}});
  }
  out.push_back({"one subject", {.events = 900, .seed = 5}, true});
  for (std::uint64_t seed = 1; seed <= 2; ++seed)
    out.push_back({"ties", {.events = 3000, .seed = seed}, false, true});
  return out;
}

// Turns node addresses into positions in nodes(), the same numbering the reference uses for
// parents, children and threads, so that the two forests can be compared as integers.
std::unordered_map<const ThreadNode*, int> slots(const ThreadBuilder& b) {
  std::unordered_map<const ThreadNode*, int> out;
  for (std::size_t i = 0; i < b.nodes().size(); ++i) out[b.nodes()[i]] = static_cast<int>(i);
  return out;
}

std::vector<EventRecord> events_of(const Shape& shape) {
  if (shape.one_subject)
    return testing::generate_heuristic_worst_case(shape.options.events, shape.options.seed);
  if (shape.ties) return testing::generate_heuristic_ties(shape.options.events, shape.options.seed);
  return testing::generate_events(shape.options);
}

// Builds split into shares as large inputs are (several threads, each share's results joined in
// order) and in one share must both give the reference's forest.
class ThreadReferenceShares : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The share size is global to the process, so it is set for one test and put back afterwards;
  // otherwise later tests would inherit it.
  void SetUp() override { thread_forest::items_per_share = GetParam(); }
  void TearDown() override { thread_forest::items_per_share = saved_; }

 private:
  // Read when the fixture is constructed, which is before SetUp overwrites the global.
  std::size_t saved_ = thread_forest::items_per_share;
};

// The largest shape has 3000 events, far below 2^30, so the first value keeps a build in one
// share. The second, 50, is far below the smallest shape's 800 and makes the build split.
INSTANTIATE_TEST_SUITE_P(ShareSizes, ThreadReferenceShares,
                         ::testing::Values(std::size_t{1} << 30, std::size_t{50}),
                         [](const auto& info) {
                           return info.param > 1000000 ? std::string("OneShare")
                                                       : std::string("SmallShares");
                         });

// Compares the forests node by node: id, parent, method, confidence and order of children, then
// the order of the threads. The number of links made by each pass is read from the console text,
// which build() prints while stdout is captured.
TEST_P(ThreadReferenceShares, BuildAgreesWithTheReferencePasses) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(shape.options.seed));
    auto events = std::make_shared<const EventArray>(events_of(shape));
    const testing::ReferenceForest want = testing::reference_build(*events);
    ThreadBuilder builder(events);
    ::testing::internal::CaptureStdout();
    const auto& threads = builder.build();
    const std::string console = ::testing::internal::GetCapturedStdout();

    // Has to stop the test on a mismatch, because the loop below indexes builder.nodes() by the
    // reference's size.
    ASSERT_EQ(builder.nodes().size(), want.ids.size());
    const auto slot = slots(builder);
    // at() throws for a pointer outside nodes(), so a link to a stray node fails the test rather
    // than passing as some index.
    const auto slot_of = [&](const ThreadBuilder&, const ThreadNode* n) { return slot.at(n); };
    EXPECT_EQ(builder.message_id_count(), want.message_ids);
    EXPECT_NE(console.find("Linked " + std::to_string(want.via_headers) + " nodes via In-Reply-To"),
              std::string::npos);
    EXPECT_NE(
        console.find("Linked " + std::to_string(want.via_index) + " additional nodes via Conv"),
        std::string::npos);
    EXPECT_NE(
        console.find("Linked " + std::to_string(want.via_heuristic) + " additional nodes via h"),
        std::string::npos);
    // A shape without heuristic links would leave the third pass uncompared, so such an input
    // counts as a failure.
    EXPECT_GT(want.via_heuristic, 0u);
    for (std::size_t i = 0; i < want.ids.size(); ++i) {
      const ThreadNode* n = builder.nodes()[i];
      ASSERT_EQ(std::string(*n->email_id), want.ids[i]);
      ASSERT_EQ(n->parent ? slot_of(builder, n->parent) : -1, want.parent[i]) << want.ids[i];
      ASSERT_EQ(connection_method_text(n->connection_method), want.method[i]) << want.ids[i];
      ASSERT_EQ(n->connection_confidence, want.confidence[i]);
      // Order counts as well: the reference appends children as they are linked, so those from
      // reply headers come before those from the index, and heuristic ones come last.
      std::vector<int> children;
      for (const ThreadNode* c : n->children) children.push_back(slot_of(builder, c));
      ASSERT_EQ(children, want.children[i]) << want.ids[i];
    }
    std::vector<int> roots;
    for (const ThreadNode* r : threads) roots.push_back(slot_of(builder, r));
    EXPECT_EQ(roots, want.threads);
  }
}

// A share that fails (as an allocation may) fails the build on the calling thread, where the
// loader's guard is, rather than ending the process from a thread of its own.
TEST_P(ThreadReferenceShares, AFailingShareFailsOnTheCallingThread) {
  // Makes a loop body that throws at one chosen index. The first, the last and an inner index are
  // tried, so the failure does not depend on which share meets it.
  const auto fail_at = [](std::size_t at) {
    return [at](std::size_t i) {
      if (i == at) throw std::runtime_error("share failed");
    };
  };
  EXPECT_THROW(thread_forest::parallel_for(20000, fail_at(0)), std::runtime_error);
  EXPECT_THROW(thread_forest::parallel_for(20000, fail_at(19999)), std::runtime_error);
  EXPECT_THROW(thread_forest::for_shares(20000, thread_forest::share_count(20000),
                                         [&](std::size_t, std::size_t begin, std::size_t end) {
                                           for (std::size_t i = begin; i < end; ++i)
                                             fail_at(12345)(i);
                                         }),
               std::runtime_error);
}

// The message counts of the threads must add up to the number of nodes. A loop would leave nodes
// that no root reaches and make the sum too small; a node under two parents would make it too
// large.
TEST(ThreadReferenceTest, EveryMessageWithAnIdIsInExactlyOneThread) {
  for (const Shape& shape : shapes()) {
    if (!shape.options.hostile) continue;
    auto events = std::make_shared<const EventArray>(testing::generate_events(shape.options));
    ThreadBuilder builder(events);
    ::testing::internal::CaptureStdout();
    builder.build();
    ::testing::internal::GetCapturedStdout();
    std::size_t covered = 0;
    for (const ThreadNode* root : builder.threads())
      covered += ThreadBuilder::get_thread_summary(*root)["messageCount"].get<std::size_t>();
    EXPECT_EQ(covered, builder.nodes().size());
  }
}

// build() is not called here, so the trees have to come from the events alone. Every third event's
// id is asked for, which keeps the quadratic reference scan affordable. The single-subject shape
// drops out through its seed of 5.
TEST(ThreadReferenceTest, TreesOnDemandAgreeWithTheReferenceScan) {
  for (const Shape& shape : shapes()) {
    if (shape.options.seed > 2 || shape.ties) continue;
    SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(shape.options.seed));
    auto events = std::make_shared<const EventArray>(testing::generate_events(shape.options));
    ThreadBuilder builder(events);
    for (std::size_t i = 0; i < events->size(); i += 3) {
      // An event without an id asks for "missing" instead, and the builder must return null
      // exactly when the reference finds nothing.
      const std::string id = (*events)[i].id.value_or("missing");
      const auto want = testing::reference_on_demand(*events, id);
      const auto tree = builder.build_thread_on_demand(id);
      ASSERT_EQ(tree == nullptr, want.empty());
      if (!tree) continue;
      std::vector<std::pair<std::size_t, int>> got;
      // Walks with a stack of its own and pushes children in reverse, so the first child is popped
      // first and the order matches the reference's depth-first walk.
      std::vector<std::pair<const ThreadNode*, int>> stack{{tree.get(), 0}};
      while (!stack.empty()) {
        const auto [n, depth] = stack.back();
        stack.pop_back();
        // The subtraction gives an event index only because tree nodes point into the shared
        // array; a node holding a copy of its event would break this check.
        got.emplace_back(static_cast<std::size_t>(n->event - events->data()), depth);
        for (auto c = n->children.rbegin(); c != n->children.rend(); ++c)
          stack.push_back({*c, depth + 1});
      }
      ASSERT_EQ(got, want) << id;
    }
  }
}

}  // namespace
}  // namespace kivrel
