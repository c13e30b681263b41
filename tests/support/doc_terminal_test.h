// A library test with one linked terminal Dev played by a DocTerminal, for the
// tests of the pulled transfers (upload, firmware).
#pragma once

#include <memory>

#include "core/runtime.h"
#include "support/doc_terminal.h"
#include "support/library_fixture.h"

namespace nuv::test {

template <uint32_t Dev>
class DocTerminalTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        doc_ = std::make_unique<DocTerminal>(linked_terminal(Dev));
    }
    void TearDown() override {
        doc_.reset();
        LibraryTest::TearDown();
    }
    DeviceEntry &entry() { return *runtime().table.find(Dev); }
    DocTerminal &term() { return *doc_; }

    std::unique_ptr<DocTerminal> doc_;
};

}  // namespace nuv::test
