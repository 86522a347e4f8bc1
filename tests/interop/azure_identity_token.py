"""Gets an Entra ID access token the way an Azure SDK program does, from the
variables of the environment alone (AZURE_CLIENT_ID, AZURE_TENANT_ID,
AZURE_FEDERATED_TOKEN_FILE, AZURE_AUTHORITY_HOST, REQUESTS_CA_BUNDLE), and
prints {"credential", "token", "expires_on"} as one JSON object.

Usage: azure_identity_token.py managed|default [scope]
  managed  ManagedIdentityCredential (token exchange with the federated file)
  default  DefaultAzureCredential, with the credentials that would run other
           programs or read other caches left out
"""
import json
import sys

import azure.identity


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "managed"
    scope = sys.argv[2] if len(sys.argv) > 2 else "https://management.azure.com/.default"
    if kind == "managed":
        credential = azure.identity.ManagedIdentityCredential()
    elif kind == "default":
        credential = azure.identity.DefaultAzureCredential(
            exclude_cli_credential=True,
            exclude_powershell_credential=True,
            exclude_visual_studio_code_credential=True,
            exclude_shared_token_cache_credential=True,
            exclude_interactive_browser_credential=True,
        )
    else:
        sys.exit("azure_identity_token.py: want managed or default, not %r" % kind)
    try:
        token = credential.get_token(scope)
    except Exception as e:  # the SDK's own refusal, printed for the test
        sys.exit("%s: %s" % (type(e).__name__, e))
    print(json.dumps({
        "credential": type(credential).__name__,
        "token": token.token,
        "expires_on": token.expires_on,
    }))


if __name__ == "__main__":
    main()
