#include "platform/linux/secret_store.h"

#include <memory>

#include <fmt/core.h>
#include <libsecret/secret.h>

#include "base/utf8.h"

namespace nimbrel {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Items are matched by their two attributes only, whatever schema name a
// writer recorded, so entries made by other tools (secret-tool) are found too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.nimbrel.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "key";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::string unreachable(std::string_view why) { return fmt::format("Couldn't access platform secure storage: {}", why); }
std::string refused(std::string_view why) { return fmt::format("Platform secure storage failure: {}", why); }

// Transport failures (no bus, no service, connection lost) mean the store
// could not be reached; anything else is the store's own refusal.
std::string describe(const GError* error) {
  const char* message = (error && error->message) ? error->message : "unknown error";
  if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) return unreachable(message);
  return refused(message);
}

// Attributes are NUL-terminated UTF-8 strings on the wire.
bool valid_attribute(std::string_view text) {
  return utf8_valid(text) && text.find('\0') == std::string_view::npos;
}

Result<ServicePtr> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return fail(unreachable(error && error->message ? error->message : "unknown error"));
  // The shared session-bus connection would end the whole process when the
  // bus goes away; a lost credential store must only fail the call.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
  return ServicePtr(service);
}

struct Attributes {
  TablePtr table;  // owns copies of the values
};

Result<Attributes> attributes_for(std::string_view service, std::string_view key) {
  if (!valid_attribute(service) || !valid_attribute(key)) {
    return fail(refused("the key name is not valid UTF-8 text"));
  }
  Attributes a{TablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free))};
  g_hash_table_insert(a.table.get(), const_cast<char*>("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(a.table.get(), const_cast<char*>("key"), g_strndup(key.data(), key.size()));
  return a;
}

}  // namespace

Result<std::optional<std::string>> linux_credential_get(std::string_view service, std::string_view key) {
  auto attributes = attributes_for(service, key);
  if (!attributes) return fail(attributes.error());
  auto store = connect();
  if (!store) return fail(store.error());
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(store->get(), credential_schema(), attributes->table.get(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return fail(describe(error.get()));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  if (!utf8_valid(text)) return fail("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

Result<void> linux_credential_set(std::string_view service, std::string_view key, std::string_view secret) {
  auto attributes = attributes_for(service, key);
  if (!attributes) return fail(attributes.error());
  auto store = connect();
  if (!store) return fail(store.error());
  // Stored with its length, so a value is never cut at an embedded NUL.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  // An item with these attributes may already exist under another schema
  // name (made by secret-tool, say); it is updated in place so that one item
  // per key remains and a later lookup cannot find a stale copy.
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(store->get(), credential_schema(), attributes->table.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &raw);
  ErrorPtr error(raw);
  std::unique_ptr<GList, void (*)(GList*)> items(found, [](GList* l) { g_list_free_full(l, g_object_unref); });
  if (error) return fail(describe(error.get()));

  if (items) {
    auto* first = static_cast<SecretItem*>(items->data);
    if (!secret_item_set_secret_sync(first, value.get(), nullptr, &raw) || raw) {
      error.reset(raw);
      return fail(describe(error.get()));
    }
    for (GList* rest = items->next; rest != nullptr; rest = rest->next) {
      if (!secret_item_delete_sync(static_cast<SecretItem*>(rest->data), nullptr, &raw) || raw) {
        error.reset(raw);
        return fail(describe(error.get()));
      }
    }
    return {};
  }

  const std::string label = fmt::format("{}.{}", key, service);
  const gboolean stored = secret_service_store_sync(store->get(), credential_schema(), attributes->table.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                                    &raw);
  error.reset(raw);
  if (!stored || error) return fail(describe(error.get()));
  return {};
}

Result<void> linux_credential_delete(std::string_view service, std::string_view key) {
  auto attributes = attributes_for(service, key);
  if (!attributes) return fail(attributes.error());
  auto store = connect();
  if (!store) return fail(store.error());
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(store->get(), credential_schema(), attributes->table.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return fail(describe(error.get()));
  return {};
}

}  // namespace nimbrel
