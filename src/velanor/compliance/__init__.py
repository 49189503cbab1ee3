"""Compliance records: the batch-record template that renders HTML to PDF."""
