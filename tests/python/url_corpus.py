"""URLs for the differential test of URL validity against Node's URL (test_url.py).

Hosts are tried under a special scheme, a non-special one and file:, with and without user
information and a port; the standalone entries cover schemes, slashes, ports, paths and
white space. Valid and invalid entries are mixed on purpose: the oracle decides.
"""

HOSTS = [
    # plain names, case, dots, hyphens
    "example.com", "EXAMPLE.COM", "a", "example.com.", "a..b", ".com", ".", "..", "-a.com", "a-.com",
    "ab--cd.com", "a_b.com", "xn--nxasmq6b.com", "xn--bcher-kva.de", "xn--", "xn--a", "xn--zz-.com",
    "XN--BCHER-KVA.DE", "xn--ls8h.la", "a" * 63 + ".com", "a" * 64 + ".com", ("a" * 60 + ".") * 5 + "com",
    # code points that are or are not forbidden
    "a b", "a<b", "a>b", "a^b", "a|b", "a%b", "a*b", 'a"b', "a{b}", "a`b", "a~b", "a!b", "a$b", "a&b",
    "a'b", "a(b)", "a+b", "a,b", "a;b", "a=b", "a\\b", "a\x00b", "a\x01b", "a\x7fb", "a\x1fb",
    # percent-encoding
    "a%20b", "%41.com", "%zz", "a%", "a%2", "a%2e", "%2e", "%2e%2e", "a%00b", "%C3%BC.de", "%FF.com",
    "ex%2Fample", "a%3Ab", "%E2%80%8D.com",
    # IPv4 and things that end in a number
    "1.2.3.4", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3.256", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4..",
    "0x7f.1", "0X7F.0.0.1", "0177.0.0.1", "08.1.1.1", "0x", "0x.1", "foo.0x", "foo.0x1", "foo.09", "foo.1",
    "1.foo", "4294967295", "4294967296", "0x100000000", "0xffffffff", "1.16777215", "1.16777216",
    "1.2.65535", "1.2.65536", "99999999999999999999", "1.2.3.0x100", "0x1.0x2.0x3.0x4", "1..2", "12a",
    "1e1", "0.0x", "\uff11.2.3.4",
    # IPv6
    "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7]", "[::ffff:1.2.3.4]",
    "[::1.2.3.4]", "[1::2::3]", "[::1", "::1]", "[:1]", "[1:]", "[1:2:3:4:5:6:1.2.3.4]",
    "[1:2:3:4:5:6:7:1.2.3.4]", "[::01.2.3.4]", "[::1.2.3]", "[::1.2.3.4.5]", "[::1.2.3.256]", "[g::1]",
    "[::1]x", "[ ::1]", "[12345::]", "[0000:0::1]", "[::ffff:0x7f.0.0.1]", "[fe80::1%25eth0]", "[]",
    "[1:2:3:4:5:6:7::]", "[::1:2:3:4:5:6:7]", "[::1.]", "[1.2.3.4]",
    # internationalised names
    "b\u00fccher.de", "B\u00dcCHER.de", "\u65e5\u672c\u8a9e.jp", "fa\u00df.de", "\ufb00.com",
    "\u4f8b\u3048.\u30c6\u30b9\u30c8", "\u03c0.com", "a.b\u3002c", "a\uff41b", "\uff05\uff14\uff11.com",
    "\u200d.com", "a\u200cb.com", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com", "a\u0627.com",
    "\u0661\u0662\u0663.com", "\u00ad.com", "a\u00adb.com", "\ufffd.com", "\u2474.com",
    "\U0001f600.com", "\u2603.net", "-.com", "\u0130.com", "\u0301a.com", "a\u0301.com",
    "\u05d0\u05d1.com", "1\u05d0.com", "\u05d01.com", "\u0915\u094d\u200d.com", "\ufe0f.com",
    "\u00e9xample.com", "e\u0301xample.com", "\u2100.com", "\uff0e.com", "a\uff0eb", "\u3000.com",
    "\u0080.com", "\ud7ff.com", "\U000e0100.com",
    # bidi labels and ACE labels that decode to ASCII
    "\u05d0a.com", "a\u05d0.com", "\u0627a.com", "\u05d0\u0301.com", "\u05d0-.com", "\u05d0.1a.com",
    "\u05d0.\u0661.com", "\u05d01\u0661.com", "\u0627\u0661\u06f1.com", "\u05d0!.com", "xn--4db.com",
    "xn--abc-.com", "xn--ab-.\u05d0", "XN--ZZ-.com", "xn--zz--.com", "xn--a-.com", "xn--zz-.1", "a.1-", "1-",
    # labels with an Arabic digit or a right-to-left letter after or among left-to-right ones
    "\u0661a", "a\u0661", "a\u0661b", "a\u05d0b", "ab\u05d0", "1\u05d0a", "\u0661-", "-\u0661", "1\u0661",
    "\u0661\u0031", "a-\u05d0", "!\u05d0", "a\u0661\u0301", "\u06f1a", "xn--a-0lc",
]

STANDALONE = [
    # schemes
    "http://example.com", "https://example.com:443/path?q=1#frag", "HTTP://EXAMPLE.COM/", "hTtP://a/",
    "ws://example.com/chat", "wss://example.com", "ftp://ftp.example.com/file.txt", "gopher://a/",
    "javascript:alert(1)", "JavaScript:void(0)", "data:text/plain,hello", "mailto:someone@example.com",
    "urn:isbn:0451450523", "about:blank", "blob:https://a.example/uuid", "tel:+1-555-0100", "a:", "a:b",
    "a+b-c.d:x", "1a:b", "+a:b", "-:x", ":foo", "::", "a1:", "a\u00e9:b", "localhost:8080", "c:\\path",
    "C:/path", "view-source:http://a", "x-y:z",
    # no scheme
    "", " ", "\t", "//example.com", "/path", "path", "example.com", "?q", "#f", "www.example.com/x",
    # slashes and backslashes
    "http:example.com", "http:/example.com", "http:\\\\example.com", "http:\\/example.com",
    "http:///example.com", "http:////example.com", "https:\\\\\\\\a", "foo:\\\\a", "foo:/\\a", "foo:///a",
    "foo:/", "foo:", "foo://", "foo:////", "ws:", "ws:/", "http:", "http:/", "http://", "http:///",
    "http:?x", "http:#x", "http://?x", "http://#x", "http://a?b#c", "http://a#b?c",
    # user information
    "http://user:pass@host/", "http://user@host:8080/", "http://a@b@c/", "http://@host/", "http://@/",
    "http://@", "http://user@", "http://user@/", "http://:@host", "http://u:p@:80/", "http://a:b@c:d@e/",
    "http://user:p%40ss@host/", "http://us er@host/", "foo://@", "foo://u@", "foo://u@/", "foo://u@h",
    "foo://u:p@h:1", "http://[::1]@host/", "http://host@[::1]/", "http://a@b:c@d",
    # ports
    "http://a:65535", "http://a:65536", "http://a:", "http://a:/", "http://a:0080", "http://a:8o",
    "http://a:-1", "http://a:99999999999999999999", "http://a: 80", "http://a:80:81", "http://a:0",
    "http://:80", "http://:80/", "foo://:80", "foo://a:80", "foo://a:b", "foo://a:", "foo://a:65536",
    "foo://a:1\\2", "http://a:1\\2", "http://[::1]:80", "http://[::1]:", "http://[::1]:x",
    "http://[::1:80", "http://a:\u0661",
    # paths, queries, fragments never fail
    "http://a/%zz", "http://a/ b", "http://a/\u00fc?\u00fc#\u00fc", "http://a/<>", "foo:%zz", "foo:\x01",
    "http://a/..", "http://a/./b/../c", "foo:/..//a", "http://a/\\\\b",
    # white space and controls
    " http://a ", "\x00http://a", "http://a\x00", "http:// a", "http://a b/", "ht\ttp://a", "http://a\n.com",
    "http://a\r\n/b", "\x1fhttp://a\x1f", "http://\ta", "\u00a0http://a", "http://a\u00a0b",
    # file
    "file:", "file:/", "file://", "file:///", "file:///C:/x", "file://C:/x", "file://C|/x", "file://c:",
    "file://C:x/", "file://localhost/", "file://LOCALHOST/x", "file://host/x", "file://ho st/",
    "file://host:80/", "file://user@host/", "file:c:/x", "file:\\\\host\\x", "file://[::1]/",
    "file://1.2.3.256/", "file://%41/", "file://\u00fc/", "file:////host", "file:?q", "file:#f",
    "file://host?q", "file://host#f", "FILE://HOST/", "file:\\\\\\\\x",
]


def entries():
    """Every corpus entry, standalone ones first, without repeats."""
    out = list(STANDALONE)
    for host in HOSTS:
        out += [
            f"http://{host}/", f"https://{host}:8080/p", f"http://user:pw@{host}",
            f"foo://{host}/", f"foo://u@{host}:1", f"file://{host}/x",
        ]
    seen = set()
    return [u for u in out if not (u in seen or seen.add(u))]
