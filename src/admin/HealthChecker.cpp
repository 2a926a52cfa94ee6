#include "admin/HealthChecker.h"

HealthChecker& HealthChecker::instance() {
    static HealthChecker checker;
    return checker;
}

void HealthChecker::start() {}

void HealthChecker::stop() {}
