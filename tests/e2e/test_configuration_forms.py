"""Forms of the configuration file that passed -t and then left the check they were written for
unapplied: each now stops -t and the start with the element, its line and the file, or the
check holds."""

import subprocess

import pytest

from frontend_support import basic, put
from zorvik import config_xml, free_port, line_of, mount_xml, run_mode, run_zorvik, write_config

HOOK = "http://127.0.0.1:9/hook"


def assert_refused(result, message):
    """-t or the start stopped with exit status 1 and the message, before listening."""
    assert result.returncode == 1, result
    assert message in result.stdout, result.stdout
    assert "Configuration file syntax is OK" not in result.stdout
    assert "Listening on" not in result.stdout
    assert result.stderr == ""


def status(url, user_pass=None):
    """The status of a GET, with Basic credentials when given."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"]
    if user_pass is not None:
        args += ["-u", user_pass]
    return subprocess.run(args + [url], capture_output=True, text=True, timeout=60).stdout


# A password declared as an entity was read as the entity's name: the declared password got
# 401 and the text "&adminpw;" logged in as the administrator.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_document_type_declaration_stops_the_run(tmp_path, mode):
    declaration = '<!DOCTYPE icecast [\n<!ENTITY adminpw "Right-pw-1">\n]>\n'
    config = write_config(tmp_path / "z.xml", declaration + config_xml(
        free_port(), tmp_path / "logs",
        extra="<authentication><admin-password>&adminpw;</admin-password></authentication>"))
    result = run_mode(mode, config)
    assert_refused(result, f"{config}(1): a document type declaration (<!DOCTYPE ...>, "
                           "<!ENTITY ...>) is not allowed: the configuration takes none, and the "
                           "entities it declares would not be expanded")
    assert "Right-pw-1" not in result.stdout


# A second root element appended to the file (a new admin password and a health password) was
# dropped without a word: the old password still worked, the new one got 401, /health stayed
# open.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_a_second_root_element_stops_the_run(tmp_path, mode):
    appended = ("<icecast>\n<authentication><admin-password>New-pw-2</admin-password>"
                "<health-password>Health-3</health-password></authentication>\n</icecast>\n")
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", admin_password="Old-pw-1") + appended)
    second = len(config.read_text().splitlines()) - 2
    assert_refused(run_mode(mode, config),
                   f"{config}({second}): a second root element <icecast> after <icecast>: a "
                   "file has one root element, <icecast>, with every setting inside it")


# Each of these passed -t, and the mount then served anonymous listeners without ever calling
# the webhook.
@pytest.mark.parametrize("mode", ["test", "start"])
@pytest.mark.parametrize("authentication, option_fault", [
    ('<authentication type="url"/>', None),
    (f'<authentication type="url">\n<!-- <option name="listener_add" value="{HOOK}"/> -->\n'
     "</authentication>", None),
    (f'<authentication type="url">\n<option name="listener_add">{HOOK}</option>\n'
     "</authentication>",
     "Text in <option> at line {line} of {config} (icecast.mount.authentication.option) is not "
     "read"),
    (f'<authentication type="url">\n<option Name="listener_add" Value="{HOOK}"/>\n'
     "</authentication>",
     "Unsupported attribute Name of <option> at line {line} of {config} "
     "(icecast.mount.authentication.option)"),
    ('<authentication type="url">\n<option name="listener_add" value=""/>\n</authentication>',
     'Empty value of option "listener_add" of <option> at line {line} of {config} '
     "(icecast.mount.authentication.option)"),
], ids=["empty", "commented-out", "url-as-text", "capitalised-attributes", "empty-value"])
def test_an_authentication_that_checks_nothing_stops_the_run(tmp_path, mode, authentication,
                                                             option_fault):
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", mounts=[mount_xml("/live", extra="\n" + authentication)]))
    result = run_mode(mode, config)
    assert_refused(result, f"<authentication> of mount /live at line "
                           f"{line_of(config, '<authentication')} of {config} "
                           "(icecast.mount.authentication) names no webhook: without an option "
                           "stream_auth, listener_add or listener_remove that has a value it "
                           "checks nothing")
    if option_fault:
        assert option_fault.format(line=line_of(config, "<option"), config=config) in \
            result.stdout, result.stdout
    assert HOOK not in result.stdout


@pytest.mark.parametrize("option", ["stream_auth", "listener_remove"])
def test_an_authentication_with_another_webhook_passes_the_check(tmp_path, option):
    auth = f'<authentication type="url"><option name="{option}" value="{HOOK}"/></authentication>'
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", mounts=[mount_xml("/live", extra=auth)]))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert result.stdout.splitlines()[-1] == "Configuration file syntax is OK"


WRAPPED_MOUNT = ("<mount>\n  <mount-name>\n    /live\n  </mount-name>\n  <username>enc</username>\n"
                 "  <password>Own-pw-1</password>\n</mount>")


# A mount name on lines of its own (as formatters write it) left the whole mount out with a
# warning: the shared source password fed /live and the mount's own user and password got 401.
def test_a_mount_name_on_lines_of_its_own_keeps_its_credentials(tmp_path, start_server):
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", source_password="Shared-pw-2", mounts=[WRAPPED_MOUNT]))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert "not valid" not in result.stdout, result.stdout

    server = start_server(source_password="Shared-pw-2", mounts=[WRAPPED_MOUNT])
    assert put(server, "/live", basic("source:Shared-pw-2")) == "401"
    assert put(server, "/live", basic("enc:Own-pw-1")) == "200"
    assert server.stop() == 0


# A mount that still cannot be applied for its name takes its credentials with it.
@pytest.mark.parametrize("mode", ["test", "start"])
def test_an_invalid_mount_name_with_credentials_stops_the_run(tmp_path, mode):
    mount = WRAPPED_MOUNT.replace("/live", "/live/../admin")
    config = write_config(tmp_path / "z.xml", config_xml(
        free_port(), tmp_path / "logs", source_password="Shared-pw-2", mounts=[mount]))
    assert_refused(run_mode(mode, config),
                   f'Invalid mount name "/live/../admin" of <mount-name> at line '
                   f"{line_of(config, '<mount-name>')} of {config} (icecast.mount.mount-name): "
                   "the mount holds <username>, which would not be applied")


# A health password written as an attribute was read as none: /health and /MOUNT/health
# answered without credentials.
@pytest.mark.parametrize("mode", ["test", "start"])
@pytest.mark.parametrize("level", ["top", "mount"])
def test_a_health_password_written_as_an_attribute_stops_the_run(tmp_path, mode, level):
    written = '<health-password value="Health-3"/>'
    if level == "top":
        settings = dict(extra=f"<authentication>{written}</authentication>")
        path = "icecast.authentication.health-password"
    else:
        settings = dict(mounts=[mount_xml("/live", extra=written)])
        path = "icecast.mount.health-password"
    config = write_config(tmp_path / "z.xml",
                          config_xml(free_port(), tmp_path / "logs", **settings))
    result = run_mode(mode, config)
    assert_refused(result, f"No text in <health-password> at line "
                           f"{line_of(config, '<health-password')} of {config} ({path}), only the "
                           "attribute value, which is not read: the credential is the text "
                           "between the tags, <health-password>...</health-password>")
    assert "Health-3" not in result.stdout


# An attribute beside the text is named; the text is the password.
def test_an_attribute_beside_a_password_is_named(tmp_path, start_server):
    extra = ("<emulation><icecast-status-page>1</icecast-status-page></emulation>\n"
             '<authentication><admin-password value="Attr-pw-4">Text-pw-5</admin-password>'
             "</authentication>")
    config = write_config(tmp_path / "z.xml", config_xml(free_port(), tmp_path / "logs",
                                                         extra=extra))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    assert (f"Attribute value of <admin-password> at line {line_of(config, '<admin-password')} "
            f"of {config} (icecast.authentication.admin-password) is ignored: the value of "
            "<admin-password> is the text between its tags") in result.stdout.splitlines()
    assert "Attr-pw-4" not in result.stdout

    server = start_server(extra=extra)
    assert status(server.url("/admin/stats"), "admin:Text-pw-5") == "200"
    assert status(server.url("/admin/stats"), "admin:Attr-pw-4") == "401"
    assert server.stop() == 0


# <authentication.health-password> was read by no one and named by no one; configuration text
# in two warnings reached the console unescaped, so a "&#27;" coloured it and a "&#10;" split
# the line.
def test_names_the_reader_does_not_read_are_named_and_escaped(tmp_path):
    auth = (f'<authentication type="url"><option name="listener_add" value="{HOOK}"/>'
            '<option name="my&#10;stery" value="x"/></authentication>')
    extra = ("<authentication.health-password>Health-3</authentication.health-password>\n"
             '<mount type="li&#27;[31mve"><mount-name>/m</mount-name>' + auth + "</mount>")
    config = write_config(tmp_path / "z.xml", config_xml(None, tmp_path / "logs", extra=extra))
    result = run_zorvik(["-t", "-c", config])
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    assert (f"Unknown element <authentication.health-password> at line "
            f"{line_of(config, '<authentication.health-password>')} of {config} "
            "(icecast.authentication.health-password) is ignored") in lines, lines
    assert "Unsupported mount type: li\\x1b[31mve" in lines, lines
    assert "Unsupported authentication option type: my\\x0astery" in lines, lines
    assert "\x1b" not in result.stdout
