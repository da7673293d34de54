"""What DNS is to a monitoring host: Prometheus scrapes each gateway by its
name (home-gw:PORT), and this HTTP proxy, its proxy_url, reaches the name's
port on loopback, the request and its Host header as they came, so serve
sees what a user's Prometheus sends. A plain GET of a path answers 200 (the
proxy is up).

Usage: name_proxy.py PORT"""
import http.client
import http.server
import sys
import urllib.parse


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.netloc:
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        upstream = http.client.HTTPConnection("127.0.0.1", url.port or 80, timeout=10)
        path = url.path + ("?" + url.query if url.query else "")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
        try:
            upstream.request("GET", path, headers=headers)
            r = upstream.getresponse()
            body = r.read()
        except OSError as e:
            self.send_error(502, str(e))
            return
        finally:
            upstream.close()
        self.send_response(r.status, r.reason)
        for k, v in r.getheaders():
            if k.lower() not in ("connection", "transfer-encoding", "content-length", "keep-alive"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Proxy).serve_forever()
