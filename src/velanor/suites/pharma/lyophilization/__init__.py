"""Freeze-drying (lyophilization) process development: formulation and cake physics, chamber balance, process analytics, calibration, design space, batch simulation and studies."""
