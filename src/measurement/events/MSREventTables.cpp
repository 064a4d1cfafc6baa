/*
 * Holds the fixed name tables of the measurement events: sorted maps between public and internal
 * event names (the inverse is derived from the forward map), a one-entry map of a reserved name
 * the application may still log, the names of the "_err" codes, and three constant lists searched
 * one entry at a time. Each map getter allocates its map on first call through a function-local
 * static and returns a reference that stays valid for the rest of the program, since the map is
 * never freed. The getters may be called in any order; the inverse builds the forward map itself
 * when needed.
 */
#include "measurement/events/MSREventTables.h"

#include <algorithm>
#include <array>

namespace {

// Linear scan comparing whole string_views, so matching is exact and case-sensitive: "Purchase" is
// not found in a list holding "purchase". N is deduced, so each list keeps its own length.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The declared length must equal the number of entries (20 here). A std::array with fewer
// initialisers still compiles and pads with empty views, which contains() would then match for an
// empty name.
constexpr std::array<std::string_view, 20> kEcommerceArrayEvents = {
    "add_payment_info", "add_shipping_info", "add_to_cart",        "add_to_wishlist",    "begin_checkout",
    "purchase",         "refund",            "remove_from_cart",   "select_item",        "select_promotion",
    "view_cart",        "view_item",         "view_item_list",     "view_promotion",     "ecommerce_purchase",
    "checkout_progress", "purchase_refund",  "select_content",     "set_checkout_option", "view_search_results"};

// Standard per-item names; in item mode MSRCountCustomParameters skips these, so an item may carry
// them although it may hold no custom public parameter.
constexpr std::array<std::string_view, 33> kItemParameters = {
    "affiliation",    "coupon",         "creative_name",  "creative_slot",  "currency",       "discount",
    "index",          "item_id",        "item_brand",     "item_category",  "item_category2", "item_category3",
    "item_category4", "item_category5", "item_list_name", "item_list_id",   "item_name",      "item_variant",
    "location_id",    "payment_type",   "price",          "promotion_id",   "promotion_name", "quantity",
    "shipping",       "shipping_tier",  "tax",            "transaction_id", "value",          "checkout_step",
    "checkout_option", "item_list",     "item_location_id"};

// Mixes internal names ("_f", "_iap") with public ones, so a caller may test either form of an
// event name.
constexpr std::array<std::string_view, 5> kConversionEvents = {"ecommerce_purchase", "_f", "_iap", "purchase",
                                                               "refund"};

}  // namespace

// The map compares with std::less<>, so lookups can take a string_view without first building a
// std::string.
const MSRNameMap& MSRPublicToInternalEventNames() {
  // Allocated with new and never deleted, so the reference stays usable during static destruction
  // at exit; C++11 makes the first-call initialisation of the local static thread-safe.
  static const auto* names = new MSRNameMap{
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_background", "_ab"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"app_upgrade", "_ug"},
      {"error", "_err"},
      {"dazozova_campaign", "_cmp"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
      {"za_campaign", "_cmp"},
      {"za_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"},
  };
  return *names;
}

const MSRNameMap& MSRInternalToPublicEventNames() {
  // An immediately invoked lambda fills the inverse once; concurrent first callers wait for it to
  // finish.
  static const auto* names = [] {
    auto* inverse = new MSRNameMap;
    // Walking the public names in order, a later public name replaces an earlier one for the same internal
    // name: "_cmp" maps back to "za_campaign".
    for (const auto& [publicName, internalName] : MSRPublicToInternalEventNames()) {
      (*inverse)[internalName] = publicName;
    }
    return inverse;
  }();
  return *names;
}

// Its one entry repeats the pair from the forward map, so a lookup here gives the same internal
// name "_ai".
const MSRNameMap& MSRAllowedPublicToInternalEventNames() {
  static const auto* names = new MSRNameMap{{"ad_impression", "_ai"}};
  return *names;
}

// Codes run from 0 to 23 without gaps, while MSREventErrorCode in the header names only some of
// them; a code outside that range finds no name.
const std::map<std::int64_t, std::string>& MSRErrorCodeNames() {
  static const auto* names = new std::map<std::int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidZEZAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
  };
  return *names;
}

// Each predicate answers false for any name not spelled exactly as in its list.
bool MSRIsEcommerceArrayEventName(std::string_view name) { return contains(kEcommerceArrayEvents, name); }
bool MSRIsEcommerceItemParameterName(std::string_view name) { return contains(kItemParameters, name); }
bool MSRIsConversionEventName(std::string_view name) { return contains(kConversionEvents, name); }
