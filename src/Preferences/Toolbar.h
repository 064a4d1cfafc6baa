#pragma once
// A window's toolbar: a GtkToolbar whose items, in order, come from its delegate, each item carrying
// an identifier. Items that the delegate calls selectable show whether they are the selected one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkToolbar GtkToolbar;
typedef struct _GtkToolItem GtkToolItem;

namespace Preferences {

// The standard item that takes up the free room of the toolbar; the toolbar makes it itself.
inline constexpr const char* kToolbarFlexibleSpaceItemIdentifier = "toolbar-flexible-space";

// The identifier an item carries; "" for an item that has none.
std::string toolbarItemIdentifier(GtkToolItem* item);
void setToolbarItemIdentifier(GtkToolItem* item, std::string_view identifier);

class Toolbar;

class ToolbarDelegate {
 public:
  virtual ~ToolbarDelegate() = default;
  virtual std::vector<std::string> toolbarDefaultItemIdentifiers(const Toolbar& toolbar) = 0;
  virtual std::vector<std::string> toolbarAllowedItemIdentifiers(const Toolbar& toolbar) = 0;
  virtual std::vector<std::string> toolbarSelectableItemIdentifiers(const Toolbar& toolbar) = 0;
  // A new item for the identifier (the toolbar sinks a floating reference), or none.
  virtual GtkToolItem* toolbarItemForItemIdentifier(const Toolbar& toolbar, const std::string& identifier,
                                                    bool willBeInsertedIntoToolbar) = 0;
};

class Toolbar {
 public:
  // Shows icons with their labels under them; the user cannot rearrange it.
  explicit Toolbar(std::string identifier);
  ~Toolbar();
  Toolbar(const Toolbar&) = delete;
  Toolbar& operator=(const Toolbar&) = delete;

  const std::string& identifier() const { return identifier_; }
  GtkToolbar* widget() const { return widget_; }

  void setDelegate(std::weak_ptr<ToolbarDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ToolbarDelegate> delegate() const { return delegate_.lock(); }

  // A line under the toolbar that parts it from the content.
  bool showsBaselineSeparator() const { return showsBaselineSeparator_; }
  void setShowsBaselineSeparator(bool shows) { showsBaselineSeparator_ = shows; }

  bool isVisible() const;
  void setVisible(bool visible);

  // Replaces the items with those of the delegate's default identifiers; a window does this when the
  // toolbar is put in it.
  void reloadItems();
  std::vector<std::string> itemIdentifiers() const;
  GtkToolItem* itemWithIdentifier(std::string_view identifier) const;

  // Shows the selectable item with the identifier as the selected one, and every other one as not.
  void setSelectedItemIdentifier(std::optional<std::string> identifier);
  const std::optional<std::string>& selectedItemIdentifier() const { return selected_; }
  // True while the selection is being shown: items that report clicks ignore the clicks this makes.
  bool isUpdatingSelection() const { return updatingSelection_; }

 private:
  void showSelection();

  std::string identifier_;
  GtkToolbar* widget_;
  std::weak_ptr<ToolbarDelegate> delegate_;
  bool showsBaselineSeparator_ = false;
  std::optional<std::string> selected_;
  bool updatingSelection_ = false;
};

}  // namespace Preferences
