"""The health checker inside the server: with a health URL and a network interface configured,
the probe reaches the URL with the configured password, its failures reach the error log, and
the server starts and stops cleanly, also while a probe is under way."""

import base64
import os

import pytest

from zorvik import element, wait_until

CHECK_EVERY_200_MS = dict(os.environ, ZORVIK_HEALTH_CHECK_INTERVAL_MS="200")


def health_checker_xml(url, password, nic="lo"):
    return ("<health-checker>" + element("rr-health-url", url)
            + element("rr-health-password", password) + element("nic", nic)
            + element("bandwidth-limit-mbps", 100) + "</health-checker>")


@pytest.mark.parametrize("path, failure", [
    ("/missing/e2e", "HTTP response code: 404 from {url}"),
    ("/unavailable/e2e", "HTTP response code: 503 from {url}"),
    # Never answers: a probe is still waiting when the server stops.
    ("/silent/e2e", None),
])
def test_server_with_a_health_url_starts_and_stops_cleanly(start_server, http_peer, path,
                                                          failure):
    _, port, records = http_peer()
    url = f"http://127.0.0.1:{port}{path}"
    server = start_server(extra=health_checker_xml(url, "pw"), env=CHECK_EVERY_200_MS)
    probes = wait_until(lambda: [r for r in records() if r["target"] == path][1:],
                        what="two probes")
    for probe in probes:
        assert ["Authorization", "Basic " + base64.b64encode(b":pw").decode()] in probe["headers"]
    if failure:
        line = "[error] Relay health check failed - " + failure.format(url=url)
        wait_until(lambda: line in server.log_file(), what=line)
    assert server.stop() == 0
    assert server.output("stderr") == ""
    log = server.log_file()
    # "lo" is found and read on every check.
    assert "Unable to read bandwidth" not in log
    assert "Relay health check succeeded" not in log
