/*
 * Registers the compiled-in resource bundle once and serves it in three forms: as raw text, as the
 * application-wide style sheet, and as GtkBuilder interfaces wrapped in Storyboard. Every entry
 * point registers first, so callers need not call them in any order. A Storyboard owns the one
 * reference that gtk_builder_new returns and drops it on destruction; a moved-from storyboard
 * holds null and drops nothing.
 */
#include "Mirelon_X/ShellResources.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <mutex>
#include <stdexcept>

#include "Mirelon_X/DraggableWebView.h"

// Made by glib-compile-resources (registered by hand: a static library keeps no self-registering code).
extern "C" void mirelon_x_resources_register_resource(void);

namespace Mirelon_X {

void registerShellResources() {
  static std::once_flag once;
  // std::call_once runs the registration exactly once, even when several threads arrive at the
  // same time.
  std::call_once(once, [] { mirelon_x_resources_register_resource(); });
}

std::string resourceText(std::string_view fileName) {
  registerShellResources();
  const std::string path = kResourcePrefix + std::string(fileName);
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    const std::string reason = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("resource " + path + " is missing: " + reason);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copies exactly size bytes, so the text is kept whole even with embedded zero bytes, and the
  // GBytes can be released right after.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

void installShellStyle() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerShellResources();
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_resource(provider, (std::string(kResourcePrefix) + "Main.css").c_str());
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so dropping this one leaves the style in
    // place.
    g_object_unref(provider);
  });
}

Storyboard Storyboard::named(std::string_view name) {
  registerShellResources();
  // The interface names the web view's own type; GtkBuilder finds types only once they exist.
  g_type_ensure(draggable_web_view_get_type());
  const std::string path = kResourcePrefix + std::string(name) + ".ui";
  GtkBuilder* builder = gtk_builder_new();
  GError* error = nullptr;
  if (!gtk_builder_add_from_resource(builder, path.c_str(), &error)) {
    const std::string reason = error ? error->message : "unknown error";
    g_clear_error(&error);
    // The builder is released before throwing, so a failed load leaks nothing.
    g_object_unref(builder);
    throw std::runtime_error("storyboard " + path + " cannot be loaded: " + reason);
  }
  return Storyboard(builder);
}

Storyboard::~Storyboard() {
  if (builder_) g_object_unref(builder_);
}

// The source is left null, so only one destructor releases the builder.
Storyboard::Storyboard(Storyboard&& other) noexcept : builder_(other.builder_) { other.builder_ = nullptr; }

GObject* Storyboard::object(std::string_view identifier) const {
  // The view is copied into a std::string because a string_view need not end in a zero byte; the
  // builder keeps ownership of the object it returns.
  return gtk_builder_get_object(builder_, std::string(identifier).c_str());
}

}  // namespace Mirelon_X
