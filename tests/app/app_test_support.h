// What the window's tests share: a private settings file, the recording engine, message boxes
// recorded instead of shown, and the program's start and end.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "settings/settings.h"
#include "tests/fakes/fake_engine.h"

namespace apptest {

using Lines = std::vector<std::string>;

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    hive_ = dir_.filePath("registry.reg").toStdString();
    ::setenv("LUMAVEX_REGISTRY", hive_.c_str(), 1);
    toolkit::Application::setMessageBoxHook(
        [this](toolkit::Application::BoxKind kind, const QString&, const QString& text) {
          boxes.push_back((kind == toolkit::Application::BoxKind::Error ? "error: " : "plain: ") +
                          text.toStdString());
        });
  }
  ~WindowTest() override {
    if (form) program::shutdown(std::move(form));
    ReleasePipeline();
    toolkit::Application::setMessageBoxHook(nullptr);
    ::unsetenv("LUMAVEX_REGISTRY");
  }

  // A settings file holding exactly these lines under the program's key.
  void writeHive(const std::vector<std::string>& values) {
    std::ofstream out(hive_, std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_CURRENT_USER\\Software\\Cordalis\\LUMAVEX-2021]\n";
    for (const auto& v : values) out << v << "\n";
  }
  void save(const char16_t* name, const std::u16string& value) {
    settings::AccessSetting(u"escrever", name, value);
  }
  // The stored text, or nothing when the value is absent.
  std::optional<std::string> stored(const char16_t* name) {
    const std::u16string absent = u"\x1F<absent>";
    std::u16string v = settings::AccessSetting(u"ler", name, absent);
    if (v == absent) return std::nullopt;
    return fakes::utf8(v);
  }

  void create() { form = program::createMainWindow(); }
  void show() { program::showMainWindow(*form); }
  void start() {
    create();
    show();
  }
  void end() { program::shutdown(std::move(form)); }

  // A user's pick of entry `index` in a list, as Qt delivers it: the entry becomes current, then
  // the list reports the activation.
  static void pick(toolkit::ComboBox* list, int index) {
    auto* box = static_cast<QComboBox*>(list->widget());
    ASSERT_TRUE(box->isEnabled());
    ASSERT_LT(index, box->count());
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  QTemporaryDir dir_;
  std::string hive_;
  fakes::FakeEngine engine;
  std::unique_ptr<TFrmLumavex> form;
  std::vector<std::string> boxes;
};

}  // namespace apptest
