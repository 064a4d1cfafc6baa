// The products request's once-only completion on the caller's queue, against a scripted store.
#include <gtest/gtest.h>

#include "measurement/reporters/MSRProductsRequest.h"
#include "measurement/storage/MSRError.h"
#include "platform/dispatch/Simulation.h"

namespace {

// Store request that only keeps its delegate, held weakly so the request does not keep it alive,
// and whether start was called. The test pushes responses through that delegate.
struct ScriptedRequest : MSRStoreProductsRequest {
  void setDelegate(std::weak_ptr<MSRStoreProductsRequestDelegate> d) override { delegate = std::move(d); }
  void start() override { started = true; }
  std::weak_ptr<MSRStoreProductsRequestDelegate> delegate;
  bool started = false;
};

// Store that logs every identifier set it is asked for and hands out a fresh scripted request, or
// null while refuse is set.
struct ScriptedStore : MSRStoreBackend {
  std::shared_ptr<MSRStoreProductsRequest> makeProductsRequest(const std::set<std::string>& identifiers) override {
    asked.push_back(identifiers);
    if (refuse) return nullptr;
    requests.push_back(std::make_shared<ScriptedRequest>());
    return requests.back();
  }
  bool refuse = false;
  std::vector<std::set<std::string>> asked;
  std::vector<std::shared_ptr<ScriptedRequest>> requests;
};

// One completion call as the test sees it, including the label of the queue it ran on.
struct Answer {
  std::optional<MSRProductsRequest::Products> products;
  std::optional<std::set<std::string>> invalid;
  std::optional<platform::Error> error;
  std::optional<std::string> queueLabel;
};

class ProductsRequestTest : public ::testing::Test {
 protected:
  // The handler captures this, so answers land in answers_ in call order.
  MSRProductsRequest::CompletionHandler recorder() {
    return [this](const auto& products, const auto& invalid, const auto& error) {
      answers_.push_back({products, invalid, error, platform::dispatch::Queue::currentLabel()});
    };
  }
  platform::dispatch::Simulation simulation_;
  platform::dispatch::Queue queue_ = platform::dispatch::Queue::serial("test.products");
  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  std::vector<Answer> answers_;
};

TEST_F(ProductsRequestTest, AnswerIsKeyedByIdentifierAndDeliveredOnceOnTheCallersQueue) {
  // The store request is made and started at once, before any queue runs.
  MSRProductsRequest::requestProductsWithProductIdentifiers({"gold", "silver", "bogus"}, queue_, recorder(), store_);
  ASSERT_EQ(store_->requests.size(), 1u);
  auto request = store_->requests[0];
  EXPECT_TRUE(request->started);
  auto delegate = request->delegate.lock();
  ASSERT_TRUE(delegate);

  MSRStoreProductsResponse response;
  // Response with a duplicate "gold" and an empty identifier. The expected answer keeps two
  // products: the later "gold" wins with price 2.99 and the empty one is dropped.
  response.products = {{"gold", {{"price", platform::Value("1.99")}}},
                       {"", {}},
                       {"gold", {{"price", platform::Value("2.99")}}},
                       {"silver", {}}};
  response.invalidProductIdentifiers = {"bogus"};
  delegate->productsRequestDidReceiveResponse(response);
  // A failure arriving after the response, in the same turn, must neither add a second answer nor
  // replace the first.
  delegate->requestDidFailWithError(msr_errorWithCode(7, "late failure"));  // before the queue ran
  // Drops the test's own strong reference, so the expired check below shows whether anything still
  // holds the delegate once the request has completed.
  delegate.reset();
  // Nothing is delivered until the caller's queue is run here.
  simulation_.runUntilIdle();

  ASSERT_EQ(answers_.size(), 1u);
  const auto& answer = answers_[0];
  EXPECT_EQ(answer.queueLabel, "test.products");
  EXPECT_FALSE(answer.error);
  ASSERT_TRUE(answer.products);
  EXPECT_EQ(answer.products->size(), 2u);
  EXPECT_EQ(answer.products->at("gold").details.at("price"), platform::Value("2.99"));
  EXPECT_EQ(answer.invalid, (std::set<std::string>{"bogus"}));
  // Completed, the request is released.
  EXPECT_TRUE(request->delegate.expired());
}

TEST_F(ProductsRequestTest, FailuresAndCallsThatDoNothing) {
  // No queue or no handler: nothing at all.
  MSRProductsRequest::requestProductsWithProductIdentifiers({"gold"}, {}, recorder(), store_);
  MSRProductsRequest::requestProductsWithProductIdentifiers({"gold"}, queue_, nullptr, store_);
  simulation_.runUntilIdle();
  // Neither call even asks the store.
  EXPECT_TRUE(store_->asked.empty());
  EXPECT_TRUE(answers_.empty());

  // A store failure is passed through.
  MSRProductsRequest::requestProductsWithProductIdentifiers({"gold"}, queue_, recorder(), store_);
  // The failure arrives as an error alone, with products and invalid identifiers both empty.
  store_->requests.back()->delegate.lock()->requestDidFailWithError(msr_errorWithCode(42, "store down"));
  simulation_.runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].products);
  EXPECT_FALSE(answers_[0].invalid);
  EXPECT_EQ(answers_[0].error->code, 42);

  // No request made (also what the platform's store does, there being none): error 1.
  for (auto backend : {std::static_pointer_cast<MSRStoreBackend>(store_), MSRPlatformStoreBackend()}) {
    // Only the scripted store reads refuse. Each backend must still answer exactly once, on the
    // caller's queue, with error 1 and its fixed description.
    store_->refuse = true;
    answers_.clear();
    MSRProductsRequest::requestProductsWithProductIdentifiers({"gold"}, queue_, recorder(), backend);
    simulation_.runUntilIdle();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].queueLabel, "test.products");
    EXPECT_EQ(answers_[0].error->code, 1);
    EXPECT_EQ(answers_[0].error->localizedDescription(), "Invalid product identifiers.");
  }
}

}  // namespace
