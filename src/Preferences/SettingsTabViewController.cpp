/*
 * Runs the settings window's panes: a stack shows one pane view at a time, and configure picks the
 * toolbar style controller and installs a toolbar. activateTab switches panes through the
 * transition methods, fits the window to the pane, tells the style controller which pane to mark,
 * retitles the window and exposes the pane's actions. The controller is the delegate of both the
 * toolbar and the style controller, and answers the toolbar's item questions from the style
 * controller. configure needs the view to be in a window already; otherwise no toolbar is
 * installed.
 */
#include "Preferences/SettingsTabViewController.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "Preferences/Localization.h"
#include "Preferences/SegmentedControlStyleViewController.h"
#include "Preferences/ToolbarItemStyleViewController.h"

namespace Preferences {
namespace {

GtkStackTransitionType stackTransitionFor(unsigned options) {
  using namespace TransitionOptions;
  // The two compound options are tested as whole masks and before the single-direction bits, so
  // the order decides which transition wins when several bits are set.
  if ((options & slideBackward) == slideBackward) return GTK_STACK_TRANSITION_TYPE_SLIDE_RIGHT;
  if ((options & slideForward) == slideForward) return GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT;
  if (options & slideUp) return GTK_STACK_TRANSITION_TYPE_SLIDE_UP;
  if (options & slideDown) return GTK_STACK_TRANSITION_TYPE_SLIDE_DOWN;
  if (options & slideLeft) return GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT;
  if (options & slideRight) return GTK_STACK_TRANSITION_TYPE_SLIDE_RIGHT;
  if (options & crossfade) return GTK_STACK_TRANSITION_TYPE_CROSSFADE;
  return GTK_STACK_TRANSITION_TYPE_NONE;
}

// Runs the completion once the stack's transition is over (at once when it does not animate).
void whenTransitionEnds(GtkStack* stack, std::function<void()> completion) {
  if (!completion) return;
  // When no transition is running, the completion runs at once.
  if (!gtk_stack_get_transition_running(stack)) {
    completion();
    return;
  }
  struct Pending {
    std::function<void()> completion;
    gulong handler = 0;
  };
  auto* pending = new Pending{std::move(completion)};
  pending->handler = g_signal_connect_data(
      stack, "notify::transition-running", G_CALLBACK(+[](GtkStack* s, GParamSpec*, gpointer data) {
        // The notification fires when a transition starts and when it ends; only the change to not
        // running completes it.
        if (gtk_stack_get_transition_running(s)) return;
        auto* p = static_cast<Pending*>(data);
        // The completion is moved out before the disconnect destroys p, and it runs only after the
        // handler is gone, so it runs once.
        auto run = std::move(p->completion);
        g_signal_handler_disconnect(s, p->handler);  // frees p
        if (run) run();
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
}

GtkRequisition sizeOf(GtkWidget* widget, bool natural) {
  GtkRequisition minimum{0, 0}, preferred{0, 0};
  gtk_widget_get_preferred_size(widget, &minimum, &preferred);
  // The minimum size serves the fit check, and the natural size serves window sizing.
  return natural ? preferred : minimum;
}

}  // namespace

std::string applicationName(const platform::resources::Bundle& bundle) {
  // The first key whose value is a string wins; a bundle with only CFBundleName set gives that
  // name.
  for (const char* key : {"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"}) {
    const auto* value = bundle.infoValue(key);
    if (value && value->string()) return *value->string();
  }
  return "<Unknown App Name>";
}

GtkWidget* SettingsTabViewController::loadView() {
  GtkWidget* stack = gtk_stack_new();
  // The stack is not homogeneous, so its size follows the visible pane rather than the largest
  // one, and the window can fit each pane.
  gtk_stack_set_hhomogeneous(GTK_STACK(stack), FALSE);
  gtk_stack_set_vhomogeneous(GTK_STACK(stack), FALSE);
  return stack;
}

Window* SettingsTabViewController::window() { return Window::forWidget(view()); }

void SettingsTabViewController::configure(std::vector<std::shared_ptr<SettingsPane>> panes, Settings::Style style) {
  panes_ = std::move(panes);
  style_ = style;

  auto toolbar = std::make_shared<Toolbar>(kSettingsToolbarIdentifier);
  toolbar->setShowsBaselineSeparator(true);
  // weak_from_this is empty unless this controller is owned by a shared_ptr.
  toolbar->setDelegate(weak_from_this());

  if (style == Settings::Style::segmentedControl) {
    settingsStyleController_ = std::make_shared<SegmentedControlStyleViewController>(panes_);
  } else {
    settingsStyleController_ = std::make_shared<ToolbarItemStyleViewController>(toolbar, panes_);
  }
  settingsStyleController_->setDelegate(weak_from_this());

  Window* window = this->window();
  if (!window) {
    g_warning("the settings panes were configured before their controller was put in a window");
    return;
  }
  window->setToolbar(toolbar);
}

void SettingsTabViewController::activateTab(std::size_t index, bool animated) {
  if (index >= panes_.size()) {
    g_warning("no settings pane at position %zu to activate", index);
    return;
  }
  // The first activation shows the pane without animation. Activating the current pane again
  // changes no view, but still refreshes the selection, title and actions.
  if (!activeTab_) {
    displayTabImmediately(index);
  } else if (*activeTab_ != index) {
    animateTabTransition(index, animated);
  }
  activeTab_ = index;
  if (settingsStyleController_) settingsStyleController_->selectPane(index);
  if (Window* window = this->window()) window->setTitle(windowTitle(index));
  showActionsOf(*panes_[index]);
}

void SettingsTabViewController::activatePane(const Settings::PaneIdentifier& identifier, bool animated) {
  const auto found = std::find_if(panes_.begin(), panes_.end(),
                                  [&](const auto& pane) { return pane->preferencePaneIdentifier() == identifier; });
  // An identifier that names no pane falls back to the first pane; with no panes at all,
  // activateTab warns and does nothing.
  activateTab(found == panes_.end() ? 0 : static_cast<std::size_t>(found - panes_.begin()), animated);
}

void SettingsTabViewController::activatePane(std::size_t index, bool animated) { activateTab(index, animated); }

void SettingsTabViewController::displayTabImmediately(std::size_t index) {
  SettingsPane& pane = *panes_[index];
  // The pane is passed as both ends because plainTransition uses only the target.
  plainTransition(pane, pane, TransitionOptions::none, nullptr);
  setWindowFrame(pane, false);
}

void SettingsTabViewController::animateTabTransition(std::size_t index, bool animated) {
  if (!activeTab_) {
    displayTabImmediately(index);
    return;
  }
  SettingsPane& from = *panes_[*activeTab_];
  SettingsPane& to = *panes_[index];
  // Both the caller and isAnimated_ must allow animation; that path crossfades and resizes the
  // window to the new pane's natural size.
  if (animated && isAnimated_) {
    animatedTransition(from, to, TransitionOptions::crossfade, nullptr);
    return;
  }
  plainTransition(from, to, TransitionOptions::none, nullptr);
  // The window keeps its size, unless the new pane could not be shown whole in it: then it grows
  // just enough, as a window must that holds a pane pinned to its edges.
  if (Window* window = this->window()) {
    const auto minimum = sizeOf(to.view(), false);
    const Size content = window->contentSize();
    // For example, a 400×300 content and a pane that needs at least 450×200 give 450×300.
    if (minimum.width > content.width || minimum.height > content.height) {
      window->setContentSize({std::max(content.width, minimum.width), std::max(content.height, minimum.height)});
    }
  }
}

void SettingsTabViewController::transition(SettingsPane& from, SettingsPane& to, unsigned options,
                                           std::function<void()> completion) {
  if (options & TransitionOptions::animated) {
    animatedTransition(from, to, options, std::move(completion));
  } else {
    plainTransition(from, to, options, std::move(completion));
  }
}

void SettingsTabViewController::animatedTransition(SettingsPane& from, SettingsPane& to, unsigned options,
                                                   std::function<void()> completion) {
  // The frame animation starts before the stack swaps, so that both run over
  // kPaneTransitionSeconds.
  setWindowFrame(to, true);
  plainTransition(from, to, options, std::move(completion));
}

void SettingsTabViewController::plainTransition(SettingsPane&, SettingsPane& to, unsigned options,
                                                std::function<void()> completion) {
  GtkStack* stack = GTK_STACK(view());
  GtkWidget* toView = to.view();
  // A view that is already in the stack stays there; only a view held elsewhere, or held nowhere,
  // is re-parented.
  if (gtk_widget_get_parent(toView) != GTK_WIDGET(stack)) {
    if (GtkWidget* parent = gtk_widget_get_parent(toView)) gtk_container_remove(GTK_CONTAINER(parent), toView);
    // The pane fills the content whatever size it is given.
    gtk_widget_set_halign(toView, GTK_ALIGN_FILL);
    gtk_widget_set_valign(toView, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(stack), toView);
  }
  gtk_widget_show(toView);
  const auto type = stackTransitionFor(options);
  gtk_stack_set_transition_type(stack, type);
  // kPaneTransitionSeconds is rounded to whole milliseconds; the no-transition type gets a
  // duration of 0.
  gtk_stack_set_transition_duration(stack, type == GTK_STACK_TRANSITION_TYPE_NONE
                                               ? 0
                                               : static_cast<guint>(std::lround(kPaneTransitionSeconds * 1000)));
  gtk_stack_set_visible_child(stack, toView);
  whenTransitionEnds(stack, std::move(completion));
}

void SettingsTabViewController::setWindowFrame(SettingsPane& pane, bool animated) {
  Window* window = this->window();
  if (!window) {
    g_warning("a settings pane cannot fit a window it is not in");
    return;
  }
  const auto content = sizeOf(pane.view(), true);
  const Size size = window->frameSizeForContentSize({content.width, content.height});
  const Rect old = window->frame();
  // The top edge stays; so does the left edge, or the horizontal centre for a style that asks for it.
  int x = old.x;
  if (settingsStyleController_ && settingsStyleController_->keepsWindowCentered()) {
    // For example, an old width of 600 and a new width of 500 move x right by 50, so the centre
    // stays; x moves left when the window grows.
    x += static_cast<int>(std::lround((old.width - size.width) * 0.5));
  }
  const Rect frame{x, old.y, size.width, size.height};
  if (animated) {
    window->animateFrame(frame, kPaneTransitionSeconds);
  } else {
    window->setFrame(frame);
  }
}

void SettingsTabViewController::showActionsOf(SettingsPane& pane) {
  Window* window = this->window();
  if (!window) return;
  // The window reaches the actions the displayed pane put on its view under the pane prefix, whatever
  // has the focus. Asked with the window's own group removed, the pane's view answers for itself.
  GtkWidget* windowWidget = GTK_WIDGET(window->gtkWindow());
  // If the pane's view has no group under the prefix, the window ends up with none, so the earlier
  // pane's actions do not linger.
  gtk_widget_insert_action_group(windowWidget, kPaneActionPrefix, nullptr);
  gtk_widget_insert_action_group(windowWidget, kPaneActionPrefix,
                                 gtk_widget_get_action_group(pane.view(), kPaneActionPrefix));
}

std::string SettingsTabViewController::windowTitle(std::size_t index) const {
  // With fewer than two panes, the title is the application name, a space and the local word for
  // settings.
  if (panes_.size() < 2) return applicationName() + " " + Localization::word(Localization::Identifier::settings);
  return index < panes_.size() ? panes_[index]->preferencePaneTitle() : std::string();
}

std::vector<std::string> SettingsTabViewController::toolbarDefaultItemIdentifiers(const Toolbar&) {
  return settingsStyleController_ ? settingsStyleController_->itemIdentifiers() : std::vector<std::string>{};
}

std::vector<std::string> SettingsTabViewController::toolbarAllowedItemIdentifiers(const Toolbar& toolbar) {
  return toolbarDefaultItemIdentifiers(toolbar);
}

std::vector<std::string> SettingsTabViewController::toolbarSelectableItemIdentifiers(const Toolbar& toolbar) {
  // The segmented style has no selectable items, so the toolbar marks none.
  if (style_ == Settings::Style::segmentedControl) return {};
  return toolbarDefaultItemIdentifiers(toolbar);
}

GtkToolItem* SettingsTabViewController::toolbarItemForItemIdentifier(const Toolbar&, const std::string& identifier,
                                                                     bool) {
  // Any other identifier goes to the style controller as a pane identifier, and the style
  // controller returns no item for identifiers it does not know.
  if (identifier == kToolbarFlexibleSpaceItemIdentifier) return nullptr;
  if (!settingsStyleController_) {
    g_warning("the settings toolbar asked for an item before it had a style");
    return nullptr;
  }
  return settingsStyleController_->makeToolbarItem(Settings::PaneIdentifier(identifier));
}

}  // namespace Preferences
