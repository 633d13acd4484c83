// Until the policy code lands.
