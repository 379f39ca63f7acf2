"""URL validity: the ready-made URL validator against Node's URL, the oracle of the WHATWG
URL Standard here. Only the differential test needs node; it is skipped without it."""
import json
import shutil
import subprocess

import pytest

import zolk
from url_corpus import entries

NODE = shutil.which("node")

NODE_SCRIPT = r"""
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((u) => { try { new URL(u); return true; } catch (e) { return false; } });
  process.stdout.write(JSON.stringify(out));
});
"""


def zolk_accepts(url):
    return str(zolk.ZOLKValidationModule.validate_url(url)) == "Validation passed"


@pytest.mark.skipif(NODE is None, reason="node is not installed")
def test_url_validity_agrees_with_node_on_the_corpus():
    corpus = entries()
    assert len(corpus) >= 300
    run = subprocess.run([NODE, "-e", NODE_SCRIPT], input=json.dumps(corpus), capture_output=True,
                         text=True, check=True, timeout=60)
    node_accepts = json.loads(run.stdout)
    disagreements = [(url, node) for url, node in zip(corpus, node_accepts) if zolk_accepts(url) != node]
    assert disagreements == []
    # The corpus is worth something only if it holds both answers in quantity.
    assert 100 < sum(node_accepts) < len(corpus) - 100


def test_url_failure_text():
    assert str(zolk.ZOLKValidationModule.validate_url("example.com")) == \
        "Validation failed with 1 error(s): url: Invalid URL format"
    assert str(zolk.ZOLKValidationModule.validate_url("javascript:alert(1)")) == "Validation passed"
