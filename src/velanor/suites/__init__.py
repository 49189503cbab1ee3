"""Process-design suites: pharmaceutical freeze-drying and thermal engineering."""
