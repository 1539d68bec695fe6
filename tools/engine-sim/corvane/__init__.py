"""Simulated Corvane recognition engine (test and demo tool)."""

__version__ = "0.1.0"
