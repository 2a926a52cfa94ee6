#pragma once

// Process-wide health service. Started by the server at start-up and stopped by its stop path;
// the relay probe and the bandwidth sampling run on its own thread.
class HealthChecker {
  public:
    static HealthChecker& instance();

    void start();
    void stop();

    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

  private:
    HealthChecker() = default;
};
