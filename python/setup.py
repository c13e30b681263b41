# Metadata is in setup.cfg. No pyproject.toml on purpose: with setuptools and
# wheel installed (Debian's python3-setuptools, python3-wheel), pip builds
# this in place, so `pip install ./python` needs no network.
from setuptools import setup

setup()
