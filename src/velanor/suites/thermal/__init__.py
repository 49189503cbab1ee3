"""Thermal engineering suites: industrial furnaces, heat pumps and building HVAC."""
