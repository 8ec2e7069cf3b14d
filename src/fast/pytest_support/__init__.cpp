// The pytest support package: the pytest-aware loader lives in its module assertion_loader,
// which the product's pytest integration imports (it needs pytest). The package holds nothing
// of its own, and its children are not imported with it.
#include "common/module_macros.h"


TESSALY_MODULE(pytest_support) {}
