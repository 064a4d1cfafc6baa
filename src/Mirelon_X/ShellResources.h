#pragma once
// The application's own resources, compiled into the program: the window's interface ("Main.ui"), its
// style sheet and the page script.
#include <string>
#include <string_view>

typedef struct _GtkBuilder GtkBuilder;
typedef struct _GObject GObject;

namespace Mirelon_X {

inline constexpr const char* kResourcePrefix = "/com/orvendal/Mirelon-X/";

// Makes the resources visible to GIO and GTK; later calls do nothing. Called by everything below.
void registerShellResources();
// The text of a resource file; throws std::runtime_error when the program lacks it (a build fault).
std::string resourceText(std::string_view fileName);
// Applies "Main.css" to every window of the default screen; later calls do nothing.
void installShellStyle();

// An interface file of the resources, built once per instance. Its objects live while the storyboard
// does, or longer when someone takes a reference.
class Storyboard {
 public:
  // "<name>.ui"; throws std::runtime_error when the program lacks it or it does not parse.
  static Storyboard named(std::string_view name);
  ~Storyboard();
  Storyboard(Storyboard&& other) noexcept;
  Storyboard& operator=(Storyboard&&) = delete;
  Storyboard(const Storyboard&) = delete;
  Storyboard& operator=(const Storyboard&) = delete;

  // The object with the identifier; nullptr when there is none.
  GObject* object(std::string_view identifier) const;

 private:
  explicit Storyboard(GtkBuilder* builder) : builder_(builder) {}
  GtkBuilder* builder_;
};

}  // namespace Mirelon_X
