"""morvel-web-serve over HTTP: it answers as the application scheme does, plus the harness."""
import re

import pytest

from conftest import WebServer

POLICY = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-{}'; "
          "img-src 'self' data: blob:; media-src 'self' blob: data:; connect-src 'none'")
HARNESS_SCRIPTS = ('<script src="/__harness__/fake-shell.js"></script>'
                   '<script src="/__harness__/fake-clock.js"></script>')




def test_the_policy_and_its_nonce(server):
    status, headers, body = server.get("index.html")
    assert status == 200
    csp = headers["Content-Security-Policy"]
    nonce = csp.split("'nonce-")[1].split("'")[0]
    assert len(nonce) == 22 and re.fullmatch(r"[A-Za-z0-9_-]{22}", nonce)
    assert csp == POLICY.format(nonce)
    assert headers["Cache-Control"] == "no-store"
    text = body.decode()
    assert "__MORVEL_STYLE_NONCE__" not in text
    assert text.count(nonce) == 1 and 'nonce="%s"' % nonce in text
    # The harness goes right after <head>, before every script of the page.
    assert text.index("<head>" + HARNESS_SCRIPTS) < text.index('<script src="startup-protection.js"')
    _, again, _ = server.get("index.html")
    assert again["Content-Security-Policy"] != csp
    # "/" is the index; the other origin answers alike.
    status, headers, _ = server.get("/", other=True)
    assert status == 200 and headers["Content-Security-Policy"].startswith("default-src 'self';")


@pytest.mark.parametrize("path,status,content_type", [
    ("interface-1.js", 200, "text/javascript; charset=utf-8"),
    ("experience.css", 200, "text/css; charset=utf-8"),
    ("index.html", 200, "text/html; charset=utf-8"),
    ("no-such-file.js", 404, "text/plain; charset=utf-8"),
    ("a/../index.html", 400, "text/plain; charset=utf-8"),
    ("__harness__/fake-shell.js", 200, "text/javascript; charset=utf-8"),
    ("__harness__/csp-probe.html", 200, "text/html; charset=utf-8"),
    ("__harness__/../index.html", 400, "text/plain; charset=utf-8"),
])
def test_content_types_and_refusals(server, path, status, content_type):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    connection.request("GET", "/" + path)  # sent as written: urllib would fold the dot segments
    answer = connection.getresponse()
    answer.read()
    connection.close()
    assert (answer.status, answer.getheader("Content-Type")) == (status, content_type)
    assert answer.getheader("Cache-Control") == "no-store"
    assert (answer.getheader("Content-Security-Policy") is not None) == content_type.startswith("text/html")


def test_harness_pages_carry_the_policy_and_the_harness(server):
    _, headers, body = server.get("__harness__/csp-probe.html")
    nonce = headers["Content-Security-Policy"].split("'nonce-")[1].split("'")[0]
    text = body.decode()
    assert 'nonce="%s"' % nonce in text and "__MORVEL_STYLE_NONCE__" not in text
    assert text.startswith("<!doctype html>") and ("<head>" + HARNESS_SCRIPTS) in text


def test_nothing_under_the_harness_without_it():
    bare = WebServer(harness=False)
    try:
        assert bare.get("__harness__/fake-shell.js")[0] == 404
        status, _, body = bare.get("index.html")
        assert status == 200 and b"/__harness__/" not in body
    finally:
        bare.stop()


def test_a_source_folder_instead_of_the_embedded_files(tmp_path):
    (tmp_path / "index.html").write_text('<!doctype html><html><head><style nonce="__MORVEL_STYLE_NONCE__">'
                                         "</style></head><body>源</body></html>")
    (tmp_path / "a.js").write_text('"use strict";')
    served = WebServer(harness=True, web=tmp_path)
    try:
        status, headers, body = served.get("index.html")
        nonce = headers["Content-Security-Policy"].split("'nonce-")[1].split("'")[0]
        assert status == 200 and body.decode() == (
            '<!doctype html><html><head>%s<style nonce="%s"></style></head><body>源</body></html>'
            % (HARNESS_SCRIPTS, nonce))
        assert served.get("a.js")[:2][0] == 200 and served.get("interface-1.js")[0] == 404
        assert served.get("__harness__/fake-clock.js")[0] == 200
    finally:
        served.stop()
