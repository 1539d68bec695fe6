"""Simulated head office: agent and user APIs in memory, with an inspection API for tests."""
