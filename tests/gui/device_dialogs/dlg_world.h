// The shared world of the dialog tests (a program folder, camsim and cloudsim), each test with an
// account of its own, and helpers that answer the dialogs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "devices/dev_type_table.h"
#include "e2e/common/shared_world.h"

namespace dlgtest {

using WorldEnv = e2e::SharedWorldEnv;

class DlgTest : public e2e::AccountTest {
protected:
    DlgTest() : AccountTest("acc") {}
    // A camera known to camsim only (the dialog adds it to the account).
    void AddCamera(const std::string& id) { ASSERT_NO_FATAL_FAILURE(w->AddCamera(id)); }
};

template <class T>
T* Child(QWidget* w, const char* name) {
    return w->findChild<T*>(name);
}

using e2e::ChooseType;

}  // namespace dlgtest
