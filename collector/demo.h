// tessel-collect --demo: a small virtual site inside this process.
#pragma once

namespace nuv::collect {

int run_demo(int terminals, int records_each);

}  // namespace nuv::collect
