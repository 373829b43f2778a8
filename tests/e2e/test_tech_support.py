"""Tech-support archives with a stand-in for the uploading program."""

import io
import json
import signal
import tarfile

import pytest
from expect import fence, until

REQUEST = {"msgType": 113, "url": "https://store.example/ap-7.tar.gz?X-Signature=5f2c91",
           "filename": "ap-7.tar.gz", "contentType": "application/gzip"}
ARCHIVE = "/tmp/techsupport.tar.gz"
SCRIPT = "/usr/bin/scripts/techsupport.sh"
KEEPING = """#!/bin/sh
cp "$2" /run/lab/shared/archive
printf '%s\\n' "$@" >/run/lab/shared/arguments.new
mv /run/lab/shared/arguments.new /run/lab/shared/arguments
echo 100 percent
"""
"""A program that keeps what it should upload and ends."""
LASTING = "#!/bin/sh\necho $$ >/run/lab/shared/s3upload.pid\nexec sleep 100000\n"
STOPPED = '{"msgType": 414}'


def refused(lab, code, message):
    """The request is answered with this, byte for byte."""
    event = lab.controller.wait_message_event(713)
    assert event["text"] == f'{{"msgType": 713, "code": "{code}", "message": "{message}"}}'


def stopped(lab):
    """Stops the upload, which is acknowledged."""
    lab.controller.send({"msgType": 114})
    assert lab.controller.wait_message_event(414)["text"] == STOPPED


def uploader(lab):
    """The uploading program's number inside the device, once it runs."""
    path = lab.device.folder / "shared/s3upload.pid"
    until(lab, lambda: path.exists() and path.read_text(encoding="ascii").strip() != "", "s3upload")
    pid = int(path.read_text(encoding="ascii"))
    path.unlink()
    return pid


def kept(lab):
    """The files of the archive that was to be uploaded."""
    until(lab, (lab.device.folder / "shared/arguments").exists, "the upload")
    data = (lab.device.folder / "shared/archive").read_bytes()
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        return {member.name: archive.extractfile(member).read().decode("utf-8", "replace")
                for member in archive if member.isfile()}


def test_the_archive_holds_what_it_should_and_no_secrets(online):
    lab = online
    secret, token = "correct horse 'battery' staple", "id-7:token-of-the-account"
    lab.controller.send({"msgType": 106, "config": {"ssids": {"guests": {
        "security": "wpa2-psk", "passphrase": secret}}}})
    lab.device.write_text("/mnt/flash/config/velmora_id", token)
    lab.device.write_text("/var/log/lws.log",
                          f"GET /x?mac=1&velmoraId={token} HTTP/1.1\n-----BEGIN EC PRIVATE KEY-----\n"
                          "MHcCAQEE\n-----END EC PRIVATE KEY-----\nlast line\n")
    until(lab, lambda: "passphrase" in lab.device.read_text("/mnt/flash/config/config.txt"), "ssid")
    lab.install("s3upload", KEEPING)
    for _ in range(2):  # the second archive has the log of the first
        lab.controller.send(REQUEST)
        files = kept(lab)
        lab.log.wait("Upload process exited .")
        (lab.device.folder / "shared/arguments").unlink()
    for name in ("logs/device-agent.log", "logs/lws.log", "state/orv_state", "state/restarts",
                 "state/files", "config/config.txt", "network/addresses", "network/routes",
                 "system/version", "system/board.json", "system/processes"):
        assert files[f"techsupport/{name}"].strip(), name
    assert "10.77.0.2" in files["techsupport/network/addresses"]
    assert "MSG_TECH_SUPPORT_REQUEST received" in files["techsupport/logs/device-agent.log"]
    assert "set ssid guests passphrase [removed]" in files["techsupport/config/config.txt"]
    assert "last line" in files["techsupport/logs/lws.log"]
    for name, text in files.items():
        for hidden in ("horse", "battery", "staple", "token-of-the", "MHcCAQEE", "5f2c91"):
            assert hidden not in text, (name, hidden)
    assert not lab.device.run(["sh", "-c", "ls -d /tmp/support-work.*"]).stdout


SECRETS = (
    'rx 66 [{"msgType": 106, "config": {"ssids": {"x": {"passph]', 'rx 40 [rase": "hidden words"}}}}]',
    'rx 66 [{"msgType": 106, "config": {"passphrase": "]', "rx 12 [hidden words]",
    'rx 66 [{"radiusSecret": "hidden", "x": 1}]', 'rx 66 [{"wpaPassphrase":"hidden"}]',
    'rx 66 [{"preSharedKey": "hidden"}]', 'rx 66 [{"adminPassword": "hidden"}]',
    "set ssid guests psk hidden", 'rx 66 [{"psk": "hidden"}]',
    'rx 66 [{"msgType": 108, "accountId": "hidden"}]',
    "set account_id [hidden]", "Write account_id [hidden] to file",
    "S3 upload url = HTTPS://store.example/a?X-Signature=hidden ",
    "S3 upload url = https://store.example/a?X=1]hidden ",
    'str_upd_link= [https://files.example/a?X="hidden]',
    "str_upd_link= [https://somebody:hidden@files.example/a]",
    'rx 66 [{"msgType": 113, "url": "https:\\/\\/store.example\\/a?X-Signature=hidden"}]',
    'rx 66 [{"key": "-----BEGIN PRIVATE KEY-----\\nhidden\\n-----END PRIVATE KEY-----"}]')
"""What the agent may log about secrets; a long message in pieces, cut anywhere."""
HARMLESS = ('rx 17 [{"msgType": 115}]', "set ssid guests security wpa2-psk",
            'rx 66 [{"security": "wpa2-psk", "channel": 36}]', "Connected to https://files.example/a")


def test_every_form_of_a_secret_is_taken_out(lab):
    lines = [f"2026-11-21 10:00:00 77 device-agent.c:149:{text}" for text in SECRETS + HARMLESS]
    lab.device.write_text("/var/log/lws.log", "\n".join([*lines, "last line\n"]))
    ended = lab.device.run(["sh", "-c", f"{SCRIPT} | tar -xOf - techsupport/logs/lws.log"])
    told = ended.stdout.splitlines()
    assert [line for line in told if "hidden" in line] == []
    assert told[len(SECRETS):] == [*lines[len(SECRETS):], "last line"]


def test_what_the_uploading_program_gets(online):
    lab = online
    lab.install("s3upload", KEEPING)
    lab.device.script_tool("techsupport.sh", 0, "the archive")
    lab.controller.send(REQUEST)
    path = lab.device.folder / "shared/arguments"
    until(lab, path.exists, "the upload")
    assert path.read_text(encoding="utf-8").splitlines() == [
        REQUEST["url"], ARCHIVE, REQUEST["contentType"], REQUEST["filename"],
        "/tmp/heron_event_sock"]
    for text in (f"S3 upload url = {REQUEST['url']} ", "S3 file = ap-7.tar.gz ",
                 "S3 content-type = application/gzip ", "Inside Upload parent process ",
                 "Upload process exited .", "Upload_log:100 percent"):
        lab.log.wait(text)
    assert lab.device.stat(ARCHIVE).st_mode & 0o777 == 0o600
    fence(lab)
    assert lab.controller.messages(713) == []


@pytest.mark.parametrize("missing, message", [
    (["url"], "S3 upload url is missing"), (["filename"], "S3 upload filename is missing"),
    (["filename", "contentType"], "S3 upload filename is missing"),
    (["contentType"], "S3 upload file content_type is missing")], ids=lambda value: str(value))
def test_a_missing_member_is_named(online, missing, message):
    members = {name: value for name, value in REQUEST.items() if name not in missing}
    online.controller.send_raw(json.dumps(members), unchecked=True)
    refused(online, "BadRequest", message)
    assert online.device.records("techsupport.sh") == []


def test_of_two_requests_the_second_is_refused_and_builds_nothing(online):
    lab = online
    lab.install("s3upload", LASTING)
    lab.device.script_tool("techsupport.sh", 0, "the archive")
    lab.controller.send(REQUEST)
    lab.controller.send(REQUEST)
    refused(lab, "UploadInProgress", "Another upload is in progress")
    assert len(lab.device.records("techsupport.sh")) == 1
    pid = uploader(lab)
    stopped(lab)
    lab.log.wait(f"Stopping upload proceess {pid} ")
    until(lab, lambda: not lab.device.exists(f"/proc/{pid}"), "the upload's end")
    lab.controller.send(REQUEST)
    assert uploader(lab) != pid
    stopped(lab)


def test_stopping_where_nothing_runs_is_acknowledged(online):
    stopped(online)
    online.install("s3upload", "#!/no/such/shell\n")
    online.controller.send(REQUEST)
    online.log.wait("Failed to execvp s3upload process errno=2")
    online.log.wait("Upload process exited .")
    stopped(online)


def test_stopping_while_the_archive_is_made(online):
    lab = online
    lab.install("s3upload", LASTING)
    lab.device.write_text(SCRIPT, "#!/bin/sh\nunset LD_PRELOAD\ntouch /run/lab/shared/begun\n"
                          "while [ ! -e /run/lab/shared/go ]; do sleep 0.05; done\n", 0o755)
    lab.controller.send(REQUEST)
    until(lab, (lab.device.folder / "shared/begun").exists, "the script")
    lab.controller.send({"msgType": 114})
    (lab.device.folder / "shared/go").touch()
    assert lab.controller.wait_message_event(414)["text"] == STOPPED
    lab.log.wait("Stopping upload proceess")
    fence(lab)
    assert not lab.device.run(["pgrep", "sleep"]).stdout


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGKILL])
def test_the_upload_ends_with_the_agent(online, number):
    lab = online
    lab.install("s3upload", LASTING)
    lab.controller.send(REQUEST)
    pid = uploader(lab)
    lab.supervisor.send_signal(number)
    until(lab, lambda: not lab.device.exists(f"/proc/{pid}"), "the upload's end")
    lab.wait_registered()
    lab.controller.send(REQUEST)
    assert uploader(lab) > 0, "and the next one can come"


def test_an_upload_outlives_the_connection(online):
    lab = online
    lab.install("s3upload", LASTING)
    lab.controller.send(REQUEST)
    pid = uploader(lab)
    lab.controller.kill()
    lab.log.wait("DA_STATE_DISCONNECTED")
    lab.wait_registered()
    lab.controller.send(REQUEST)
    refused(lab, "UploadInProgress", "Another upload is in progress")
    assert lab.device.exists(f"/proc/{pid}")
