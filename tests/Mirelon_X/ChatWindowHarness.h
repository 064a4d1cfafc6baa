#pragma once
// The chat window of the application around a fixture chat page, in the test's own process, with the
// events it logs recorded instead of sent.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChatTestSupport.h"
#include "Mirelon_X/MainWindowController.h"
#include "Mirelon_X/ShellResources.h"
#include "support/TempXdg.h"

namespace chattest {

class ChatWindowTest : public ::testing::Test {
 protected:
  // Builds the window from the application's storyboard around the page, shows it and waits for the
  // first finished load.
  void open(const std::string& path) {
    for (const auto& folder : {xdg.configHome(), xdg.dataHome(), xdg.cacheHome()}) {
      std::filesystem::create_directories(folder);
    }
    const auto storyboard = Mirelon_X::Storyboard::named(Mirelon_X::kMainStoryboardName);
    controller = Mirelon_X::MainWindowController::instantiate(
        storyboard, Mirelon_X::kMainWindowControllerIdentifier, server.url(path),
        [this](Mirelon_X::AnalyticEvent event) { events.push_back(event.data().name); });
    ASSERT_TRUE(controller);
    loads = std::make_unique<LoadCounter>(view());
    posts = std::make_unique<PagePosts>(view());
    controller->showWindow();
    ASSERT_TRUE(loads->waitForFinished(1)) << "the chat page never finished loading";
  }

  WebKitWebView* view() const { return controller->contentViewController().webView(); }
  GtkWidget* window() const { return GTK_WIDGET(controller->window()); }

  testsupport::TempXdg xdg;  // the web view's own files stay in the test's folder
  FixtureServer server;
  std::vector<std::string> events;
  std::unique_ptr<Mirelon_X::MainWindowController> controller;
  std::unique_ptr<LoadCounter> loads;
  std::unique_ptr<PagePosts> posts;
};

}  // namespace chattest
